// A primary viewer's start: refusals and failures, the display and extra
// tracks, the relay list, the offer, the two deadlines, and starts that were
// overtaken by the viewer leaving or another one joining.
#include "HostController/ViewerSessionFixture.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class SessionStarts : public ViewerSessionFixture {
 protected:
  // A support host made from an adjusted platform, up and waiting.
  std::shared_ptr<HostController> supportHostWith(const std::function<void(HostPlatform&)>& adjust) {
    auto p = platform();
    adjust(p);
    host = HostController::makeSupport(std::move(p), supportCode, firebaseConfig(), pairing, std::string(password));
    observe(*host);
    bringUp(*host, firebases.back());
    return host;
  }

  void useDisplays(int count) {
    std::vector<FakeDisplay> displays;
    for (int i = 0; i < count; ++i)
      displays.push_back({static_cast<uint32_t>(i + 1), "Screen " + std::to_string(i + 1),
                          {1000.0 * i, 0, 1000, 800}, DisplayMode{2000, 1600}, i == 0});
    capture.displays->setDisplays(displays);
  }
};

TEST_F(SessionStarts, AJoinGetsAnOfferWithANewNonceAndAuthenticatingAndTheCapturePrewarmed) {
  supportHost();
  fb().clearSent();
  join(fb(), "s1");

  EXPECT_EQ(said(fb()), (std::vector<std::string>{"offer"}));
  auto offer = *lastOffer(fb());
  EXPECT_EQ(offer.session, "s1");
  EXPECT_EQ(offer.sdp, offerSdp());
  ASSERT_TRUE(offer.nonce);
  EXPECT_EQ(offer.nonce->size(), 22u);
  EXPECT_EQ(offer.pairing, std::optional<bool>(false)) << "a closed window is said, not left out";
  EXPECT_EQ(host->viewer().hostNonce, offer.nonce);
  // The temporary password's key for this offer is on its way meanwhile.
  ASSERT_TRUE(host->viewer().tempKey);
  EXPECT_TRUE(host->viewer().tempKey->isFor(password, supportCode, *offer.nonce));
  EXPECT_EQ(host->viewer().offerSDP, offerSdp());
  EXPECT_EQ(host->status(), HostStatus::authenticating());
  EXPECT_TRUE(log.contains("viewer joined with the ID and password"));
  EXPECT_TRUE(log.contains("session ended: new viewer"));
  EXPECT_EQ(host->viewer().linkMarks.count("relay"), 1u);
  EXPECT_EQ(host->viewer().linkMarks.count("offer"), 1u);

  ASSERT_TRUE(host->capturePrewarm());
  EXPECT_EQ(host->capturePrewarm()->viewerSession.lock(), host->viewerHandle());
  ASSERT_TRUE(host->capturePrewarm()->task->done());
  EXPECT_TRUE(host->capturePrewarm()->task->result()) << host->capturePrewarm()->task->result().error().text();
  EXPECT_EQ(host->capturer().currentDisplay(), std::optional<uint32_t>(1));

  // Each join has its own nonce.
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  EXPECT_FALSE(host->viewer().tempKey);
  join(fb(), "s2");
  EXPECT_NE(lastOffer(fb())->nonce, offer.nonce);

}

TEST_F(SessionStarts, AHostThatKeepsGuestsOutDerivesNoTemporaryKey) {
  // No answer could use it.
  macHost();
  host->setTempAccess(TempAccess(false));
  join(fb(), "s1");
  ASSERT_EQ(lastOffer(fb())->session, "s1");
  EXPECT_FALSE(host->viewer().tempKey);
}

TEST_F(SessionStarts, TheOfferSaysWhetherThePairingWindowIsOpen) {
  macHost();
  struct Case {
    const char* name;
    std::function<std::optional<PairingWindow>(Date now)> window;
    bool open;
  } cases[] = {
      {"none", [](Date) { return std::nullopt; }, false},
      {"open", [](Date now) { return PairingWindow("ABCD2345", now); }, true},
      {"two failures", [](Date now) { auto w = PairingWindow("ABCD2345", now); w.failures = 2; return w; }, true},
      {"three failures", [](Date now) { auto w = PairingWindow("ABCD2345", now); w.failures = 3; return w; }, false},
      {"expired", [](Date now) { return PairingWindow("ABCD2345", now - 121); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    host->mutablePairingWindow() = c.window(host->tempKeeper().now());
    const std::string session = "s" + std::to_string(++n);
    join(fb(), session);
    auto offer = lastOffer(fb());
    ASSERT_TRUE(offer) << c.name;
    EXPECT_EQ(offer->session, session) << c.name;
    EXPECT_EQ(offer->pairing, std::optional<bool>(c.open)) << c.name;
    host->disconnectViewer();
  }
}

TEST_F(SessionStarts, RefusalsAndFailuresTellTheViewerEndTheSessionAndSetTheStatus) {
  struct Case {
    const char* name;
    std::function<void()> before;  // before the host is made
    std::function<void(HostPlatform&)> platform;
    std::vector<std::string> said;
    std::string reason;
    std::string status;
  } cases[] = {
      {"a password required but none set",
       [this] {
         pairing->setPassword("a-long-password");
         pairing->setRequirePassword(true);
         pairing->secrets()->remove("password");
       },
       nullptr,
       {"notice:setup-required", "drop-viewer"},
       "a password is required but none is set",
       "problem: Set a password, or turn off \"Require password\""},
      {"no screen capture", nullptr, [](HostPlatform& p) { p.screenCaptureAllowed = [] { return false; }; },
       {"notice:screen-permission", "drop-viewer"}, "no Screen Recording permission",
       "problem: Screen capture permission is needed"},
      {"the display list cannot be read",
       [this] { capture.displays->setContentError("the display server went away"); }, nullptr,
       {"notice:capture-failed", "drop-viewer"}, "session start failed",
       "problem: Could not start the session: the display server went away"},
      {"no peer connection", [this] { webrtc.refuse = true; }, nullptr,
       {"notice:capture-failed", "drop-viewer"}, "session start failed",
       "problem: Could not start the session: the display was not found"},
      {"no offer",
       [this] {
         webrtc.script.offerSdp.reset();
         webrtc.script.offerError = "no codec";
       },
       nullptr, {"notice:capture-failed", "drop-viewer"}, "offer failed", "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
    capture.displays->setContentError(std::nullopt);
    webrtc.refuse = false;
    webrtc.script = {};
    webrtc.script.offerSdp = offerSdp();
    if (c.before) c.before();
    supportHostWith(c.platform ? c.platform : [](HostPlatform&) {});
    auto& channel = *firebases.back();
    channel.clearSent();
    statuses.clear();
    join(channel, "s1");

    EXPECT_EQ(said(channel), c.said);
    for (const auto& m : channel.sent) EXPECT_EQ(m.session, "s1");
    EXPECT_EQ(lastEndReason(), c.reason);
    EXPECT_EQ(toString(host->status()), c.status);
    EXPECT_FALSE(host->viewer().peer);
    EXPECT_FALSE(host->viewer().primarySession);
    // Nothing of it fires later.
    channel.clearSent();
    dispatcher.advance(60s);
    EXPECT_EQ(said(channel), std::vector<std::string>{});
    host->stop();
  }
  EXPECT_TRUE(log.contains("session start failed: the display server went away"));
}

TEST_F(SessionStarts, OneExtraScreenTrackPerFurtherDisplayUpToThree) {
  supportHost();
  struct Case {
    int displays;
    int extras;
  } cases[] = {{1, 0}, {2, 1}, {3, 2}, {6, 3}};
  int n = 0;
  for (const auto& c : cases) {
    useDisplays(c.displays);
    join(fb(), "s" + std::to_string(++n));
    ASSERT_TRUE(host->viewer().peer) << c.displays;
    EXPECT_EQ(host->viewer().peer->extraCount(), c.extras) << c.displays;
    EXPECT_EQ(webrtc.record->senders.size(), static_cast<size_t>(c.extras + 1)) << c.displays;
    // The all-screens entry comes with two or more displays.
    EXPECT_EQ(host->displays().size(), static_cast<size_t>(c.displays + (c.displays >= 2 ? 1 : 0)));
    host->disconnectViewer();
  }
}

TEST_F(SessionStarts, TheShownDisplayIsKeptWhenListedElseTheMainOne) {
  supportHost();
  struct Case {
    const char* name;
    int displays;
    uint32_t before;
    uint32_t after;
  } cases[] = {
      {"all screens with two displays", 2, 0, 0},
      {"all screens with one display", 1, 0, 1},
      {"a listed display", 2, 2, 2},
      {"a display that went", 2, 7, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    useDisplays(c.displays);
    host->setDisplayID(c.before);
    join(fb(), "s" + std::to_string(++n));
    EXPECT_EQ(host->displayID(), c.after) << c.name;
    EXPECT_EQ(host->capturer().currentDisplay(), std::optional<uint32_t>(c.after)) << c.name;
    host->disconnectViewer();
  }
}

TEST_F(SessionStarts, TheRelayListComesFromTheChannelOrElseItsHostReadyServers) {
  const std::vector<IceServerConfig> ready{IceServerConfig({"stun:ready.example:3478"}, std::nullopt, std::nullopt)};
  const std::vector<IceServerConfig> fetched{IceServerConfig({"turn:relay.example:3478"}, "u", "c")};
  host = support(password);
  host->start();
  fb().relayAnswer = std::optional<RelayServers::Result>();
  fb().comeUp(ready);
  dispatcher.runUntilIdle();

  struct Case {
    const char* name;
    std::optional<RelayServers::Result> answer;
    std::vector<IceServerConfig> used;
    const char* note;  // logged when it changed
  } cases[] = {
      {"no relay service", std::nullopt, ready, nullptr},
      {"an empty answer", RelayServers::Result{{}, false, "no-relay"}, ready, "relay: not available (no-relay)"},
      {"the same empty answer", RelayServers::Result{{}, false, "no-relay"}, ready, nullptr},
      {"a relay", RelayServers::Result{fetched, true, "ok"}, fetched, "relay: available"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fb().relayAnswer = c.answer;
    const size_t lines = log.entries().size();
    join(fb(), "s" + std::to_string(++n));
    ASSERT_NE(webrtc.connection, nullptr) << c.name;
    EXPECT_EQ(webrtc.connection->config.iceServers, c.used) << c.name;
    EXPECT_EQ(fb().relayRequests.back().fallback, ready) << c.name;
    std::vector<std::string> notes;
    auto entries = log.entries();
    for (size_t i = lines; i < entries.size(); ++i)
      if (entries[i].line.rfind("relay: ", 0) == 0) notes.push_back(entries[i].line);
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{}) << c.name;
    host->disconnectViewer();
  }
}

TEST_F(SessionStarts, AStartOvertakenWhileItsRelayListIsPendingDoesNothing) {
  supportHost();
  fb().relayAnswer.reset();  // relay requests wait for the test
  fb().clearSent();
  statuses.clear();

  join(fb(), "s1");
  ASSERT_EQ(fb().relayWaiting(), 1u);
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  ASSERT_TRUE(fb().answerRelay(RelayServers::Result{}));
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 0);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  EXPECT_EQ(statusNames(), std::vector<std::string>{});

  // Another viewer takes the slot while a start is pending: the older start
  // stays silent, the newer one goes on.
  join(fb(), "s2");
  join(fb(), "s3");
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"error:busy", "drop-viewer"})) << "s3 is busy while s2 starts";
  fb().clearSent();
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s2";
    return left;
  }());
  join(fb(), "s4");
  ASSERT_EQ(fb().relayWaiting(), 2u);
  ASSERT_TRUE(fb().answerRelay(RelayServers::Result{}));  // s2's
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 0);
  ASSERT_TRUE(fb().answerRelay(RelayServers::Result{}));  // s4's
  dispatcher.runUntilIdle();
  EXPECT_EQ(webrtc.made, 1);
  EXPECT_EQ(said(fb()), std::vector<std::string>{"offer"});
  EXPECT_EQ(lastOffer(fb())->session, "s4");
  EXPECT_EQ(statusNames(), std::vector<std::string>{"authenticating"});
}

TEST_F(SessionStarts, TheDeadlinesOfAnEndedStartNeverFireInTheNextSession) {
  supportHost();
  join(fb(), "s1");
  ASSERT_TRUE(lastOffer(fb()));
  play(fb(), [] {
    SignalMessage left("peer-left");
    left.session = "s1";
    return left;
  }());
  fb().relayAnswer.reset();
  join(fb(), "s2");  // waits for its relay list
  fb().clearSent();
  dispatcher.advance(60s);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  EXPECT_EQ(host->viewer().primarySession, "s2");
}

TEST_F(SessionStarts, TheAnswerIsDueEightSecondsAfterTheOfferAndSignInFortySeconds) {
  supportHost();
  // No answer: "auth-failed" at 8 s, not before.
  join(fb(), "s1");
  fb().clearSent();
  dispatcher.advance(7900ms);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  dispatcher.advance(100ms);
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "no answer in time");

  // An answer at 7.9 s is taken; sign-in (here: the owner of a host that
  // requires a password, who never sends it) is due at 40 s.
  host->stop();
  pairing->setPassword("an-access-password");
  pairing->setRequirePassword(true);
  macHost();
  join(fb(), "s2", std::string("google.com"));
  auto offer = *lastOffer(fb());
  fb().clearSent();
  dispatcher.advance(7900ms);
  play(fb(), answer(offer, "owner", std::nullopt, macId));
  ASSERT_TRUE(host->viewer().accepted);
  openControl();
  dispatcher.advance(32000ms);
  EXPECT_EQ(said(fb()), std::vector<std::string>{});
  dispatcher.advance(100ms);
  EXPECT_EQ(said(fb()), (std::vector<std::string>{"notice:auth-failed", "drop-viewer"}));
  EXPECT_EQ(lastEndReason(), "sign-in not completed in time");
}

TEST_F(SessionStarts, TheRelaySeedIsTheFirebaseChannelsOwn) {
  auto h = mac(false, false);
  EXPECT_EQ(h->relaySeedJSON(), std::nullopt);
  auto s = support(password);
  EXPECT_EQ(s->relaySeedJSON(), std::nullopt);
  firebases.back()->seedJSON = R"([{"urls":["turn:t.example"]}])";
  EXPECT_EQ(s->relaySeedJSON(), firebases.back()->seedJSON);
}

}  // namespace

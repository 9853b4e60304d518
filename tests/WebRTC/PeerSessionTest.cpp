#include <gtest/gtest.h>

#include "TestSupport/FakePeerConnection.h"
#include "TessalyCore/Capture/LowLinkDetector.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class PeerSessionTest : public testing::Test {
 protected:
  // A session whose handlers (those set in `handlers` by then) run on the
  // main queue.
  std::shared_ptr<PeerSession> make(int extraScreens = 0, std::vector<IceServerConfig> servers = {}) {
    auto s = PeerSession::create(dispatcher, factory, {std::move(servers), extraScreens}, dispatcher.main(), handlers);
    record = factory.record;
    return s;
  }
  // Offers (which tunes every sender) and waits for it.
  void offer(PeerSession& s) {
    s.createOffer([](auto) {});
    dispatcher.runUntilIdle();
  }
  void answer(PeerSession& s) {
    s.setRemoteAnswer("v=0\r\n", [](auto) {});
    dispatcher.runUntilIdle();
  }
  std::shared_ptr<FakeDataChannel> channel(const std::string& label) { return record->channel(label); }
  std::shared_ptr<FakeVideoSender> sender(const std::string& trackId) { return record->sender(trackId); }
  std::vector<std::string> senderOrder() {
    std::vector<std::string> out;
    for (auto& s : record->senders) out.push_back(s->trackId);
    return out;
  }

  VirtualDispatcher dispatcher;
  FakePeerConnectionFactory factory;
  PeerSession::Handlers handlers;
  std::shared_ptr<FakePeerRecord> record;
};

PixelBufferRef picture() { return PixelBuffer::allocate(4, 2); }

RtpEncodingParameters encoding(std::optional<int64_t> max, std::optional<int64_t> min, std::optional<double> fps,
                               std::optional<double> scale) {
  return {max, min, fps, scale};
}

std::string bytes(size_t n, char c = 'x') { return std::string(n, c); }

}  // namespace

TEST_F(PeerSessionTest, ExtraScreensAreClampedAndComeBeforeTheMainTrack) {
  struct Case {
    int asked;
    std::vector<std::string> tracks;
  };
  const Case cases[] = {
      {-1, {"screen"}},
      {0, {"screen"}},
      {1, {"screen2", "screen"}},
      {3, {"screen2", "screen3", "screen4", "screen"}},
      {5, {"screen2", "screen3", "screen4", "screen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto s = make(c.asked);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->extraCount(), static_cast<int>(c.tracks.size()) - 1);
    EXPECT_EQ(senderOrder(), c.tracks);
    for (auto& snd : record->senders) {
      EXPECT_EQ(snd->streamId, snd->trackId);
      EXPECT_FALSE(snd->enabled()) << snd->trackId << " starts disabled";
      EXPECT_EQ(snd->preferences(), (std::vector<std::string>{"H264", "rtx"}));
    }
  }
}

TEST_F(PeerSessionTest, ChannelsAreMadeInOrderWithTheirOptionsAndAudioIsNotListenedTo) {
  auto s = make();
  ASSERT_EQ(record->channels.size(), 4u);
  const struct {
    const char* label;
    bool ordered;
    std::optional<int> maxRetransmits;
    bool observed;
  } expected[] = {
      {"control", true, std::nullopt, true},
      {"pointer", false, 0, true},
      {"file", true, std::nullopt, true},
      {"audio", false, 0, false},
  };
  for (size_t i = 0; i < 4; ++i) {
    const auto& ch = record->channels[i];
    EXPECT_EQ(ch->label(), expected[i].label);
    EXPECT_EQ(ch->options.ordered, expected[i].ordered) << expected[i].label;
    EXPECT_EQ(ch->options.maxRetransmits, expected[i].maxRetransmits) << expected[i].label;
    EXPECT_EQ(ch->hasObserver(), expected[i].observed) << expected[i].label;
  }
}

TEST_F(PeerSessionTest, IceServersReachTheImplementationAndARefusedConnectionGivesNoSession) {
  IceServerConfig turn{{"turn:relay.example:3478"}, "user", "secret"};
  auto s = make(0, {turn});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(factory.connection->config.iceServers, std::vector<IceServerConfig>{turn});
  factory.refuse = true;
  EXPECT_EQ(make(), nullptr);
}

TEST(PeerSessionRules, CodecPreferenceKeepsH264FirstThenTheResilienceCodecs) {
  EXPECT_EQ(PeerSession::codecPreference({"rtx", "H264", "VP8", "red"}),
            (std::vector<std::string>{"H264", "rtx", "red"}));
  EXPECT_EQ(PeerSession::codecPreference({"ULPFEC", "H264", "h264", "flexfec-03", "H264"}),
            (std::vector<std::string>{"H264", "H264", "ULPFEC", "flexfec-03"}));
  EXPECT_TRUE(PeerSession::codecPreference({"VP8", "rtx", "h264"}).empty());
}

TEST_F(PeerSessionTest, NoH264MeansNoCodecPreferenceIsSet) {
  factory.script.codecs = {"VP8", "rtx", "h264"};
  auto s = make(1);
  EXPECT_EQ(sender("screen")->preferences(), std::nullopt);
  EXPECT_EQ(sender("screen2")->preferences(), std::nullopt);
}

TEST(PeerSessionRules, IceStateWords) {
  const std::pair<IceConnectionState, const char*> cases[] = {
      {IceConnectionState::new_, "new"},
      {IceConnectionState::checking, "checking"},
      {IceConnectionState::connected, "connected"},
      {IceConnectionState::completed, "completed"},
      {IceConnectionState::failed, "failed"},
      {IceConnectionState::disconnected, "disconnected"},
      {IceConnectionState::closed, "closed"},
      {static_cast<IceConnectionState>(42), "unknown"},
  };
  for (auto [state, word] : cases) EXPECT_EQ(PeerSession::iceStateWord(state), word);
}

TEST_F(PeerSessionTest, OfferSetsTheLocalDescriptionTunesTheSendersAndCompletesOnTheOwnersQueue) {
  auto s = make(1);
  std::optional<std::string> sdp;
  int calls = 0;
  s->createOffer([&](Expected<std::string> offer) {
    EXPECT_TRUE(dispatcher.main().isCurrent());
    ASSERT_TRUE(offer) << offer.error();
    sdp = *offer;
    ++calls;
  });
  EXPECT_EQ(calls, 0) << "completions run on the owner's queue";
  dispatcher.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sdp, factory.script.offerSdp);
  ASSERT_EQ(record->localDescriptions.size(), 1u);
  EXPECT_EQ(record->localDescriptions[0].first, "offer");
  EXPECT_EQ(sender("screen")->parameterWrites(), 1);
  EXPECT_EQ(sender("screen2")->parameterWrites(), 1);
}

TEST_F(PeerSessionTest, OfferFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> offerSdp, offerError, localError;
    std::optional<std::string> expected;
    size_t localDescriptions;
  };
  const Case cases[] = {
      {"implementation error", std::nullopt, "boom", std::nullopt, "boom", 0},
      {"neither description nor error", std::nullopt, std::nullopt, std::nullopt, PeerSession::noOfferText, 0},
      {"local description refused", "v=0", std::nullopt, "bad", "bad", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory.script.offerSdp = c.offerSdp;
    factory.script.offerError = c.offerError;
    factory.script.localError = c.localError;
    auto s = make();
    std::optional<std::string> error;
    int calls = 0;
    s->createOffer([&](Expected<std::string> offer) {
      ++calls;
      if (!offer) error = offer.error();
    });
    dispatcher.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(record->localDescriptions.size(), c.localDescriptions);
    EXPECT_EQ(sender("screen")->parameterWrites(), 0) << "senders are tuned only after a good offer";
  }
}

TEST_F(PeerSessionTest, AnswerIsRaisedToLevel51AndStartsTheBandwidthEstimate) {
  auto s = make();
  const std::string answer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  std::optional<Expected<void>> result;
  s->setRemoteAnswer(answer, [&](Expected<void> r) { result = r; });
  dispatcher.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  ASSERT_EQ(record->remoteDescriptions.size(), 1u);
  EXPECT_EQ(record->remoteDescriptions[0].first, "answer");
  EXPECT_NE(record->remoteDescriptions[0].second.find("profile-level-id=42e033"), std::string::npos);
  EXPECT_EQ(sender("screen")->targets(), std::vector<int64_t>{3'000'000});
  EXPECT_EQ(s->estimatedBitrate(), 3e6);
  EXPECT_EQ(sender("screen")->parameterWrites(), 1);
}

TEST_F(PeerSessionTest, RefusedAnswerSkipsEstimateAndTuning) {
  factory.script.remoteError = "no";
  auto s = make();
  std::optional<std::string> error;
  s->setRemoteAnswer("v=0\r\n", [&](Expected<void> r) {
    if (!r) error = r.error();
  });
  dispatcher.runUntilIdle();
  EXPECT_EQ(error, "no");
  EXPECT_TRUE(sender("screen")->targets().empty());
  EXPECT_EQ(s->estimatedBitrate(), std::nullopt);
  EXPECT_EQ(sender("screen")->parameterWrites(), 0);
}

TEST_F(PeerSessionTest, RemoteCandidates) {
  auto s = make();
  SignalMessage none("ice");
  s->addRemoteCandidate(none);
  SignalMessage noIndex("ice");
  noIndex.candidate = "candidate:1 1 udp 1 127.0.0.1 5000 typ host";
  s->addRemoteCandidate(noIndex);
  SignalMessage full("whatever");
  full.candidate = "candidate:2";
  full.sdpMid = "video0";
  full.sdpMLineIndex = 2;
  s->addRemoteCandidate(full);
  ASSERT_EQ(record->candidates.size(), 2u);
  EXPECT_EQ(record->candidates[0].candidate, *noIndex.candidate);
  EXPECT_EQ(record->candidates[0].sdpMLineIndex, 0);
  EXPECT_EQ(record->candidates[0].sdpMid, std::nullopt);
  EXPECT_EQ(record->candidates[1].sdpMLineIndex, 2);
  EXPECT_EQ(record->candidates[1].sdpMid, "video0");
}

TEST_F(PeerSessionTest, ConnectionEventsReachTheHandlersInOrderOnTheOwnersQueue) {
  std::vector<std::string> seen;
  auto onMain = [&] { EXPECT_TRUE(dispatcher.main().isCurrent()); };
  handlers.localCandidate = [&](const std::string& c, const std::optional<std::string>& url) {
    onMain();
    seen.push_back("local " + c + " " + url.value_or("-"));
  };
  handlers.iceCandidate = [&](const SignalMessage& m) {
    EXPECT_EQ(json::toValue(m),
              json::parse(R"({"t":"ice","candidate":"candidate:9","sdpMid":"video0","sdpMLineIndex":1})").value());
    seen.push_back("ice");
  };
  handlers.iceState = [&](const std::string& w) { seen.push_back("state " + w); };
  handlers.gatheringComplete = [&] { seen.push_back("gathered"); };
  handlers.connectionState = [&](PeerConnectionState st) {
    onMain();
    seen.push_back("pc " + std::to_string(static_cast<int>(st)));
  };
  handlers.controlOpen = [&] {
    onMain();
    seen.push_back("control open");
  };
  auto s = make();

  auto o = factory.connection->observer();
  ASSERT_NE(o, nullptr);
  o->onIceCandidate({"candidate:9", "video0", 1, std::nullopt});
  o->onIceConnectionState(static_cast<IceConnectionState>(99));
  o->onIceGatheringComplete();
  o->onConnectionState(PeerConnectionState::failed);
  channel("pointer")->setState(DataChannelState::open);
  channel("control")->setState(DataChannelState::closing);
  channel("control")->setState(DataChannelState::open);
  EXPECT_TRUE(seen.empty()) << "nothing runs on the implementation's thread";
  dispatcher.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"local candidate:9 -", "ice", "state unknown", "gathered", "pc 4",
                                            "control open"}));
}

TEST_F(PeerSessionTest, ReceivedFramesAreFilteredByChannelKindAndSize) {
  std::vector<std::string> got;
  handlers.controlMessage = [&](const std::string& b) { got.push_back("control " + std::to_string(b.size())); };
  handlers.pointerMessage = [&](const std::string& b) { got.push_back("pointer " + std::to_string(b.size())); };
  handlers.fileMessage = [&](const std::string& b) { got.push_back("file " + std::to_string(b.size())); };
  auto s = make();
  struct Case {
    const char* label;
    size_t size;
    bool binary;
    bool delivered;
  };
  const Case cases[] = {
      {"control", 131072, false, true}, {"control", 131073, false, false}, {"control", 0, false, true},
      {"control", 10, true, false},     {"pointer", 16384, false, true},   {"pointer", 16385, false, false},
      {"pointer", 0, false, true},      {"pointer", 10, true, false},      {"file", 65536, true, true},
      {"file", 65537, true, false},     {"file", 0, true, true},           {"file", 10, false, false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    channel(c.label)->receive(bytes(c.size), c.binary);
    if (c.delivered) expected.push_back(std::string(c.label) + " " + std::to_string(c.size));
  }
  dispatcher.runUntilIdle();
  EXPECT_EQ(got, expected);
}

TEST_F(PeerSessionTest, FramesWhereReceivedRunInsideTheReceivingCallWithTheSameFiltersUntilClose) {
  std::vector<std::string> got;
  int states = 0;
  handlers.controlMessage = [&](const std::string& b) { got.push_back("control " + b); };
  handlers.pointerMessage = [&](const std::string& b) { got.push_back("pointer " + b); };
  handlers.fileMessage = [&](const std::string& b) { got.push_back("file " + b); };
  handlers.iceState = [&](const std::string&) { ++states; };
  auto s = PeerSession::create(dispatcher, factory, {.framesWhereReceived = true}, dispatcher.main(), handlers);
  ASSERT_TRUE(s);
  record = factory.record;
  channel("control")->receive("a", false);
  channel("pointer")->receive("b", false);
  channel("file")->receive("c", true);
  channel("pointer")->receive(bytes(16385), false);
  channel("control")->receive("d", true);
  factory.connection->observer()->onIceConnectionState(IceConnectionState::checking);
  EXPECT_EQ(got, (std::vector<std::string>{"control a", "pointer b", "file c"})) << "before any queue ran";
  EXPECT_EQ(states, 0) << "other events still go to the owner's queue";
  dispatcher.runUntilIdle();
  EXPECT_EQ(states, 1);

  s->close();
  channel("control")->receive("late", false);
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(PeerSessionTest, SendsGoOnlyIntoOpenChannelsAndAreNeverQueued) {
  auto s = make();
  EXPECT_FALSE(s->sendJSON(SignalMessage("hello")));
  EXPECT_FALSE(s->sendPointerJSON(SignalMessage("pointer-pos")));
  EXPECT_FALSE(s->sendControl("raw"));
  // Mended: bytes for a "file" channel that is not open are refused, not
  // handed to a channel that would lose them.
  EXPECT_FALSE(s->sendFile(bytes(10)));
  EXPECT_FALSE(s->sendAudio(bytes(10)));
  for (const char* label : {"control", "pointer", "file", "audio"}) channel(label)->setState(DataChannelState::open);
  for (const char* label : {"control", "pointer", "file", "audio"}) EXPECT_TRUE(channel(label)->sent().empty()) << label;

  EXPECT_TRUE(s->sendJSON(SignalMessage("hello")));
  EXPECT_TRUE(s->sendControl("raw"));
  EXPECT_TRUE(s->sendPointerJSON(SignalMessage("pointer-pos")));
  EXPECT_TRUE(s->sendFile(bytes(65536, 'f')));
  EXPECT_FALSE(s->sendFile(bytes(65537, 'f')));
  EXPECT_TRUE(s->sendAudio(bytes(4, 'a')));
  using Sent = FakeDataChannel::Sent;
  EXPECT_EQ(channel("control")->sent(), (std::vector<Sent>{{R"({"t":"hello"})", false}, {"raw", false}}));
  EXPECT_EQ(channel("pointer")->sent(), (std::vector<Sent>{{R"({"t":"pointer-pos"})", false}}));
  EXPECT_EQ(channel("file")->sent(), (std::vector<Sent>{{bytes(65536, 'f'), true}}));
  EXPECT_EQ(channel("audio")->sent(), (std::vector<Sent>{{"aaaa", true}}));

  channel("file")->setBufferedAmount(1234);
  EXPECT_EQ(s->fileBufferedAmount(), 1234u);
}

TEST_F(PeerSessionTest, AudioIsDroppedWhileTwoHundredThousandBytesWait) {
  auto s = make();
  channel("audio")->setState(DataChannelState::open);
  channel("audio")->setBufferedAmount(199999);
  EXPECT_TRUE(s->sendAudio(bytes(3840)));
  channel("audio")->setBufferedAmount(200000);
  EXPECT_FALSE(s->sendAudio(bytes(3840)));
  EXPECT_EQ(channel("audio")->sent().size(), 1u);
}

TEST_F(PeerSessionTest, MissingChannelsReadAsNothing) {
  factory.script.refusedChannels = {"file", "control"};
  bool opened = false;
  handlers.controlOpen = [&] { opened = true; };
  auto s = make();
  EXPECT_EQ(s->fileBufferedAmount(), 0u);
  EXPECT_FALSE(s->sendFile(bytes(1)));
  EXPECT_FALSE(s->sendControl("x"));
  dispatcher.runUntilIdle();
  EXPECT_FALSE(opened);
}

TEST_F(PeerSessionTest, RepeatTimerResendsTheLastPictureAfterHalfASecondOfStillness) {
  auto s = make();
  auto main = sender("screen");
  auto first = picture();
  s->push(first, 1'000'000'000);
  dispatcher.runUntilIdle();
  ASSERT_EQ(main->frames().size(), 1u);

  // Still: the same picture again at each 0.5 s tick, its timestamp moved on
  // by the time since the last hand-over; repeats are not counted.
  dispatcher.advance(500ms);
  dispatcher.advance(500ms);
  auto f = main->frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1].picture, first);
  EXPECT_EQ(f[1].timestampNs, 1'500'000'000);
  EXPECT_EQ(f[2].picture, first);
  EXPECT_EQ(f[2].timestampNs, 2'000'000'000);
  EXPECT_EQ(s->framesPushed(), 1);

  // Pictures flowing (every 100 ms): no repeats between them.
  for (int i = 0; i < 20; ++i) {
    s->push(picture(), 3'000'000'000 + i * 100'000'000LL);
    dispatcher.advance(100ms);
  }
  f = main->frames();
  EXPECT_EQ(f.size(), 3u + 20u);
  EXPECT_EQ(s->framesPushed(), 21);

  // Still again: repeats come back after more than 0.4 s.
  const size_t before = main->frames().size();
  dispatcher.advance(400ms);
  dispatcher.advance(200ms);
  EXPECT_EQ(main->frames().size(), before + 1);
  EXPECT_EQ(main->frames().back().picture, f.back().picture);
}

TEST_F(PeerSessionTest, AGapOfExactlyFourHundredMillisecondsRepeatsNothing) {
  auto s = make();
  dispatcher.advance(100ms);
  s->push(picture(), 0);
  dispatcher.advance(400ms);  // the tick at 500 ms sees a gap of exactly 400 ms
  EXPECT_EQ(sender("screen")->frames().size(), 1u);
  dispatcher.advance(500ms);
  EXPECT_EQ(sender("screen")->frames().size(), 2u);
}

TEST_F(PeerSessionTest, SessionWithoutPicturesRepeatsNothing) {
  auto s = make(1);
  dispatcher.advance(5s);
  EXPECT_TRUE(sender("screen")->frames().empty());
  EXPECT_TRUE(sender("screen2")->frames().empty());
}

TEST_F(PeerSessionTest, ExtraTracksRepeatUntilDisabledAndIgnoreIndexesOutOfRange) {
  auto s = make(2);
  auto extra = sender("screen3");
  s->setExtra(1, true);
  EXPECT_TRUE(extra->enabled());
  s->pushExtra(1, picture(), 0);
  s->pushExtra(-1, picture(), 0);
  s->pushExtra(2, picture(), 0);
  s->setExtra(-1, true);
  s->setExtra(2, true);
  dispatcher.advance(1s);
  EXPECT_EQ(extra->frames().size(), 3u);  // the picture and two repeats
  EXPECT_TRUE(sender("screen2")->frames().empty());
  EXPECT_FALSE(sender("screen2")->enabled());
  EXPECT_EQ(s->framesPushed(), 0);

  s->setExtra(1, false);
  EXPECT_FALSE(extra->enabled());
  dispatcher.advance(2s);
  EXPECT_EQ(extra->frames().size(), 3u) << "a disabled extra's picture is dropped";
}

TEST_F(PeerSessionTest, ExtraMids) {
  auto s = make(2);
  EXPECT_EQ(s->extraMids(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  sender("screen2")->setMid("video0");
  EXPECT_EQ(s->extraMids(), (std::vector<std::optional<std::string>>{"video0", std::nullopt}));
  EXPECT_TRUE(make(0)->extraMids().empty());
}

TEST_F(PeerSessionTest, CloseStopsPicturesTimersChannelsHandlersAndCompletions) {
  int events = 0;
  handlers.iceState = [&](const std::string&) { ++events; };
  handlers.controlMessage = [&](const std::string&) { ++events; };
  auto s = make(1);
  s->setVideoEnabled(true);
  s->setExtra(0, true);
  s->push(picture(), 0);
  s->pushExtra(0, picture(), 0);
  dispatcher.runUntilIdle();
  s->push(picture(), 1);  // queued, not yet run
  auto observer = factory.connection->observer();
  // Reported, or completed, before close() and not yet delivered: dropped.
  observer->onIceConnectionState(IceConnectionState::checking);
  channel("control")->receive("late", false);
  int completions = 0;
  s->createOffer([&](auto) { ++completions; });
  s->setRemoteAnswer("v=0\r\n", [&](auto) { ++completions; });
  s->videoSendStats([&](auto) { ++completions; });
  s->close();
  s->close();  // twice is harmless
  dispatcher.advance(3s);
  EXPECT_EQ(sender("screen")->frames().size(), 1u);
  EXPECT_EQ(sender("screen2")->frames().size(), 1u);
  EXPECT_EQ(s->framesPushed(), 1);
  s->push(picture(), 2);
  dispatcher.runUntilIdle();
  EXPECT_EQ(s->framesPushed(), 1);

  EXPECT_FALSE(sender("screen")->enabled());
  EXPECT_FALSE(sender("screen2")->enabled());
  for (const char* label : {"control", "pointer", "file", "audio"}) {
    EXPECT_TRUE(channel(label)->closed()) << label;
    EXPECT_FALSE(channel(label)->hasObserver()) << label;
  }
  EXPECT_TRUE(record->closed);
  EXPECT_TRUE(record->observerCleared);
  observer->onIceConnectionState(IceConnectionState::closed);
  dispatcher.runUntilIdle();
  EXPECT_EQ(events, 0);
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(sender("screen")->targets().empty()) << "an answer completed after close() starts no estimate";
}

TEST_F(PeerSessionTest, DroppingTheSessionReleasesWhatCloseReleases) {
  auto s = make(1);
  s->push(picture(), 0);
  dispatcher.runUntilIdle();
  s.reset();
  EXPECT_TRUE(record->closed);
  EXPECT_TRUE(record->destroyed);
  for (const char* label : {"control", "pointer", "file", "audio"}) EXPECT_TRUE(channel(label)->closed()) << label;
  dispatcher.advance(2s);  // the timers are gone with it
  EXPECT_EQ(sender("screen")->frames().size(), 1u);
}

TEST_F(PeerSessionTest, QualityModeTunesTheMainSenderAndOnAChangeTheEstimate) {
  auto s = make(1);
  answer(*s);
  auto main = sender("screen");
  auto extra = sender("screen2");
  ASSERT_EQ(main->targets(), std::vector<int64_t>{3'000'000});
  EXPECT_EQ(main->lastParameters().encodings.at(0), encoding(20'000'000, 600'000, 30, 1.0))
      << "auto for 720 lines until told otherwise";

  s->setQuality(QualityMode::fast, 2160);
  EXPECT_EQ(main->targets().size(), 1u) << "applied on the session's queue, not on the caller's";
  dispatcher.runUntilIdle();
  auto p = main->lastParameters();
  EXPECT_EQ(p.degradationPreference, DegradationPreference::maintainResolution);
  EXPECT_EQ(p.encodings.at(0), encoding(3'000'000, 300'000, 20, 2.0));
  EXPECT_EQ(main->targets().back(), 1'500'000);
  const int extraWrites = extra->parameterWrites();

  // The same mode again changes the parameters but not the estimate.
  const size_t targets = main->targets().size();
  s->setQuality(QualityMode::fast, 1080);
  dispatcher.runUntilIdle();
  EXPECT_EQ(main->lastParameters().encodings.at(0).scaleResolutionDownBy, 1.0);
  EXPECT_EQ(main->targets().size(), targets);
  EXPECT_EQ(extra->parameterWrites(), extraWrites) << "extras keep the parameters of the last tuning";

  // A full tuning gives extras their own limits, never a scale or a floor.
  s->setQuality(QualityMode::fast, 2160);
  offer(*s);
  EXPECT_EQ(main->lastParameters().encodings.at(0).scaleResolutionDownBy, 2.0);
  EXPECT_EQ(extra->lastParameters().encodings.at(0), encoding(3'000'000, std::nullopt, 20, std::nullopt));
  s->setQuality(QualityMode::best, 2160);
  offer(*s);
  EXPECT_EQ(extra->lastParameters().encodings.at(0), encoding(12'000'000, std::nullopt, 30, std::nullopt));
  EXPECT_EQ(main->lastParameters().encodings.at(0), encoding(20'000'000, 3'000'000, 30, 1.0));
  EXPECT_EQ(main->targets().back(), 8'000'000);
}

// Mended: the tuning after the offer read the sender's parameters on its
// queue while the owner wrote them on its own, so a mode asked for in
// between was lost.
TEST_F(PeerSessionTest, AModeAskedForDuringATuningIsAppliedAfterIt) {
  auto s = make();
  auto main = sender("screen");
  bool asked = false;
  main->setOnParametersRead([&] {
    if (asked) return;
    asked = true;
    s->setQuality(QualityMode::fast, 2160);
  });
  offer(*s);
  ASSERT_TRUE(asked);
  EXPECT_EQ(main->lastParameters().encodings.at(0), encoding(3'000'000, 300'000, 20, 2.0));
  main->setOnParametersRead({});
}

TEST_F(PeerSessionTest, SimpleQualityForWatchers) {
  auto s = make();
  struct Case {
    bool full;
    int height;
    RtpEncodingParameters expected;
  };
  const Case cases[] = {
      {false, 720, encoding(1'000'000, std::nullopt, 15, 1.0)},
      {false, 1440, encoding(1'000'000, std::nullopt, 15, 2.0)},
      {true, 2160, encoding(20'000'000, std::nullopt, 30, 1.0)},
  };
  for (const auto& c : cases) {
    s->setWatcherQuality(c.full, c.height);
    dispatcher.runUntilIdle();
    auto p = sender("screen")->lastParameters();
    EXPECT_EQ(p.degradationPreference, DegradationPreference::maintainResolution);
    EXPECT_EQ(p.encodings.at(0), c.expected) << c.full << " " << c.height;
  }
  EXPECT_TRUE(sender("screen")->targets().empty()) << "the estimate is not touched";

  // Mended: the tuning after the answer put the viewer's mode back on a
  // watcher's sender. The watcher's limits stay; the stored mode (auto)
  // only gives the estimate.
  s->setWatcherQuality(false, 1440);
  answer(*s);
  EXPECT_EQ(sender("screen")->lastParameters().encodings.at(0).maxBitrateBps, 1'000'000);
  EXPECT_EQ(sender("screen")->targets(), std::vector<int64_t>{3'000'000});
  // A mode asked for afterwards takes over again.
  s->setQuality(QualityMode::best, 1440);
  dispatcher.runUntilIdle();
  EXPECT_EQ(sender("screen")->lastParameters().encodings.at(0), encoding(20'000'000, 3'000'000, 30, 1.0));
}

TEST_F(PeerSessionTest, WithoutAMainTransceiverQualityChangesOnlyTheStoredMode) {
  factory.script.refuseTracks = true;
  auto s = make();
  s->setQuality(QualityMode::best, 1440);
  s->setWatcherQuality(false, 1440);
  offer(*s);
  EXPECT_EQ(s->estimatedBitrate(), std::nullopt);
  answer(*s);
  EXPECT_EQ(s->estimatedBitrate(), 8e6) << "the answer starts the estimate of the stored mode";
}

TEST_F(PeerSessionTest, EstimateFollowsTheViewersLossReports) {
  auto s = make();
  s->setRemoteAnswer("v=0\r\n", [](auto) {});
  dispatcher.runUntilIdle();
  auto stats = [](int64_t packets, int64_t lost, double fraction) {
    return std::vector<StatsEntry>{
        {"out", "outbound-rtp", {{"kind", "video"}, {"packetsSent", packets}, {"bytesSent", packets * 1000}}},
        {"rr", "remote-inbound-rtp", {{"kind", "video"}, {"packetsLost", lost}, {"fractionLost", fraction}}},
    };
  };
  int64_t packets = 0, lost = 0;
  // A clean link with a busy encoder: the estimate climbs.
  for (int i = 0; i < 5; ++i) {
    packets += 1000;
    factory.connection->setStats(stats(packets, lost, 0));
    dispatcher.advance(1s);
  }
  const double clean = s->estimatedBitrate().value();
  EXPECT_GT(clean, 3e6);
  // 30% loss: it falls, never under the mode's floor.
  for (int i = 0; i < 30; ++i) {
    packets += 1000;
    lost += 300;
    factory.connection->setStats(stats(packets, lost, 0.3 + i * 1e-6));
    dispatcher.advance(1s);
  }
  EXPECT_EQ(s->estimatedBitrate(), 600'000);
  EXPECT_EQ(sender("screen")->targets().back(), 600'000);
  EXPECT_GE(record->statsRequests, 35);
  s->close();
  const int requests = record->statsRequests;
  dispatcher.advance(5s);
  EXPECT_EQ(record->statsRequests, requests);
}

// Mended: the estimate could grow only to twice what was sent, so once an
// episode of loss had the link judged slow, a quiet screen never brought it
// back above the detector's "fast" threshold. The host's bandwidth watch
// feeds the detector the available bitrate every 2 seconds.
TEST_F(PeerSessionTest, SlowLinkDetectorFollowsTheEstimateThroughASlowPhaseAndBack) {
  auto s = make();
  answer(*s);
  int64_t packets = 0, lost = 0;
  double fraction = 0;
  LowLinkDetector detector;
  std::vector<std::string> flips;
  int second = 0;
  // Each second the screen sends `kbps` in packets of 1000 bytes, of which
  // the viewer reports `lossShare` lost.
  auto run = [&](int seconds, double kbps, double lossShare) {
    for (int i = 0; i < seconds; ++i) {
      const auto sent = static_cast<int64_t>(kbps / 8);
      packets += sent;
      lost += static_cast<int64_t>(static_cast<double>(sent) * lossShare);
      fraction = lossShare;
      factory.connection->setStats({
          {"out", "outbound-rtp", {{"kind", "video"}, {"packetsSent", packets}, {"bytesSent", packets * 1000}}},
          {"rr", "remote-inbound-rtp", {{"kind", "video"}, {"packetsLost", lost}, {"fractionLost", fraction}}},
          {"pair", "candidate-pair", {{"localCandidateId", "L"}}},
      });
      dispatcher.advance(1s);
      if (++second % 2) continue;
      s->availableBitrate([&](std::optional<double> bps) {
        if (detector.add(bps)) flips.push_back((detector.isSlow ? "slow at " : "fast at ") + std::to_string(second));
      });
      dispatcher.runUntilIdle();
    }
  };
  run(10, 3000, 0);  // a busy screen on a clean link
  EXPECT_TRUE(flips.empty());
  run(20, 3000, 0.3);  // heavy loss
  ASSERT_EQ(flips.size(), 1u);
  EXPECT_EQ(flips[0].rfind("slow", 0), 0u) << flips[0];
  EXPECT_LT(s->estimatedBitrate().value(), LowLinkDetector::slowBelow);
  run(60, 100, 0);  // the link recovered; the screen is quiet
  ASSERT_EQ(flips.size(), 2u);
  EXPECT_EQ(flips[1].rfind("fast", 0), 0u) << flips[1];
  EXPECT_EQ(s->estimatedBitrate(), 6e6) << "probing stops at twice the start bitrate";
}

// webrtcbin's pair has no byte counts; the session gives it the video RTP
// bytes of the report and the data channels' payload it sent and received.
TEST_F(PeerSessionTest, TheSelectedPairCarriesTheVideoAndDataBytesOfTheSession) {
  auto s = make();
  for (const char* label : {"control", "pointer", "file", "audio"}) channel(label)->setState(DataChannelState::open);
  EXPECT_TRUE(s->sendControl("12345"));
  EXPECT_TRUE(s->sendPointerJSON(SignalMessage("pointer-pos")));  // {"t":"pointer-pos"}: 19 bytes
  EXPECT_TRUE(s->sendFile(bytes(100)));
  EXPECT_TRUE(s->sendAudio(bytes(40)));
  channel("file")->setState(DataChannelState::closed);
  EXPECT_FALSE(s->sendFile(bytes(1000)));  // not sent, not counted
  channel("control")->receive(bytes(30), false);
  channel("file")->receive(bytes(70000), true);  // too long to hand on, but it came
  dispatcher.runUntilIdle();
  factory.connection->setStats({{"P", "candidate-pair", {{"localCandidateId", "L"}}},
                                {"V", "outbound-rtp", {{"bytesSent", 5000}}}});
  std::optional<LinkLog::Snapshot> snapshot;
  s->linkSnapshot([&](LinkLog::Snapshot got) { snapshot = got; });
  dispatcher.runUntilIdle();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pairs.at(0).bytesSent, 5000 + 5 + 19 + 100 + 40);
  EXPECT_EQ(snapshot->pairs.at(0).bytesReceived, 30 + 70000);
}

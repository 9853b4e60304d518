// The peer session against the test viewer in headless Chromium: H.264
// video on the main and an extra track, frames on all four data channels in
// both directions, and a second monitor captured onto the extra track.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "RecordingPeerConnection.h"
#include "E2EChecks.h"
#include "TessalyCore/Capture/ExtraScreens.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/WebRTC/PeerSession.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XScreenPainter.h"
#include "TestSupport/XvfbServer.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

void phase(const char* name) {
  static const auto start = std::chrono::steady_clock::now();
  if (getenv("TESSALY_E2E_VERBOSE"))
    fprintf(stderr, "phase %s at %lld ms\n", name,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
}

std::string patterned(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) & 255);
  return s;
}

// A moving picture: a bright bar that walks across a dark background.
PixelBufferRef picture(int width, int height, int frame) {
  auto b = PixelBuffer::allocate(width, height);
  const int bar = (frame * 8) % width;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = b->row(y);
    for (int x = 0; x < width; ++x) {
      const bool on = x >= bar && x < bar + 40;
      row[4 * x + 0] = on ? 240 : static_cast<uint8_t>(y % 64);
      row[4 * x + 1] = on ? 240 : 30;
      row[4 * x + 2] = on ? 40 : static_cast<uint8_t>(x % 64);
    }
  }
  return b;
}

// Feeds the session with pictures at about 30 per second until stopped.
class PictureSource {
 public:
  PictureSource(std::shared_ptr<PeerSession> session, bool extra) : session_(std::move(session)), extra_(extra) {
    thread_ = std::thread([this] { run(); });
  }
  ~PictureSource() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; !stop_; ++frame) {
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
      session_->push(picture(640, 360, frame), ns);
      if (extra_) session_->pushExtra(0, picture(320, 240, frame * 2), ns);
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
  }
  std::shared_ptr<PeerSession> session_;
  bool extra_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the session's callbacks delivered.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> control, pointer, file;
  bool controlOpen = false;
  std::vector<std::string> iceStates;

  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex);
    return f(*this);
  }
};

class PeerSessionE2E : public testing::Test {
 protected:
  void SetUp() override {
    phase("setup");
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    // The first offer of a process makes its certificate: do it while the
    // browser starts.
    platform_->warmUp();
    harness_ = std::make_unique<ViewerHarness>(e2eDir);
    ASSERT_TRUE(harness_->ok()) << harness_->error();
    phase("viewer up");
  }

  void TearDown() override {
    phase("teardown");
    stopPump_ = true;
    if (pump_.joinable()) pump_.join();
    if (session_) session_->close();
    harness_.reset();
  }

  // Makes the session, installs the callbacks, sends the offer and relays
  // the page's answer and candidates until the test ends.
  void connect(int extraScreens) {
    auto* harness = harness_.get();
    PeerSession::Handlers handlers;
    handlers.iceCandidate = [harness](const SignalMessage& m) { harness->sendToPage(json::toValue(m)); };
    handlers.controlOpen = [this] { inbox_.read([](Inbox& i) { return i.controlOpen = true; }); };
    handlers.iceState = [this](const std::string& s) {
      inbox_.read([&](Inbox& i) {
        i.iceStates.push_back(s);
        return 0;
      });
    };
    handlers.controlMessage = [this](const std::string& b) {
      inbox_.read([&](Inbox& i) {
        i.control.push_back(b);
        return 0;
      });
    };
    handlers.pointerMessage = [this](const std::string& b) {
      inbox_.read([&](Inbox& i) {
        i.pointer.push_back(b);
        return 0;
      });
    };
    handlers.fileMessage = [this](const std::string& b) {
      inbox_.read([&](Inbox& i) {
        i.file.push_back(b);
        return 0;
      });
    };
    session_ = PeerSession::create(dispatcher_, recorder_, {.extraScreens = extraScreens}, dispatcher_.main(),
                                   std::move(handlers));
    phase("created");
    ASSERT_NE(session_, nullptr);

    std::promise<Expected<std::string>> offered;
    session_->createOffer([&](Expected<std::string> offer) { offered.set_value(std::move(offer)); });
    auto sdp = offered.get_future().get();
    phase("offered");
    ASSERT_TRUE(sdp) << sdp.error();
    offerSdp_ = *sdp;
    if (getenv("TESSALY_E2E_VERBOSE")) fprintf(stderr, "%s\n", sdp->c_str());
    json::Value offer = {{"t", "offer"}, {"sdp", *sdp}};
    harness_->sendToPage(offer);

    pump_ = std::thread([this] {
      while (!stopPump_) {
        for (const auto& m : harness_->receiveForHost(300)) {
          auto message = json::fromValue<SignalMessage>(m);
          if (message.t == "answer" && message.sdp) {
            session_->setRemoteAnswer(*message.sdp, [this](Expected<void> result) {
              answerError_ = result ? "" : result.error();
              answered_ = true;
            });
          } else if (message.t == "ice") {
            session_->addRemoteCandidate(message);
          }
        }
      }
    });
  }

  // Polls the page's report until `done` holds or `limit` passes; returns
  // the last report.
  json::Value waitForPage(const std::function<bool(json::Value&)>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json::Value report;
    while (std::chrono::steady_clock::now() < deadline) {
      report = harness_->report();
      if (done(report)) return report;
      std::this_thread::sleep_for(100ms);
    }
    return report;
  }

  bool waitForHost(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  static int64_t frames(json::Value report, const std::string& mid) {
    const auto& t = report["tracks"][mid];
    return t.is_object() && t.contains("framesDecoded") ? t["framesDecoded"].get<int64_t>() : 0;
  }

  static int videoWidth(json::Value report, const std::string& mid) {
    const auto& t = report["tracks"][mid];
    return t.is_object() && t.contains("videoWidth") ? t["videoWidth"].get<int>() : 0;
  }

  AsioDispatcher dispatcher_{4};
  std::shared_ptr<PeerConnectionFactory> platform_ = makeSystemPeerConnectionFactory();
  RecordingFactory recorder_{*platform_};
  std::unique_ptr<ViewerHarness> harness_;
  std::shared_ptr<PeerSession> session_;
  std::thread pump_;
  std::atomic<bool> stopPump_{false};
  std::atomic<bool> answered_{false};
  std::string answerError_;
  std::string offerSdp_;
  Inbox inbox_;
};

}  // namespace

TEST_F(PeerSessionE2E, BrowserDecodesTheScreenAndTheExtraTrackAndTalksOnEveryChannel) {
  connect(1);
  ASSERT_EQ(session_->extraCount(), 1);

  std::string mainMid;

  auto allOpen = [](json::Value& r) {
    for (const char* label : {"control", "pointer", "file", "audio"}) {
      const auto& c = r["channels"][label];
      if (!c.is_object() || c["state"] != "open") return false;
    }
    return true;
  };
  phase("0");
  auto source = std::make_unique<PictureSource>(session_, true);
  json::Value report = waitForPage(allOpen);
  ASSERT_TRUE(allOpen(report)) << report.dump();
  ASSERT_TRUE(waitForHost([&] { return answered_.load(); })) << "no answer applied";
  EXPECT_EQ(answerError_, "");
  EXPECT_TRUE(waitForHost([&] { return inbox_.read([](Inbox& i) { return i.controlOpen; }); }));

  // The channels' options reached the browser.
  EXPECT_EQ(report["channels"]["control"]["ordered"], true);
  EXPECT_EQ(report["channels"]["pointer"]["ordered"], false);
  EXPECT_EQ(report["channels"]["pointer"]["maxRetransmits"], 0);
  EXPECT_EQ(report["channels"]["file"]["ordered"], true);
  EXPECT_EQ(report["channels"]["audio"]["ordered"], false);
  EXPECT_EQ(report["channels"]["audio"]["maxRetransmits"], 0);

  // The extra screen's media section comes before the main one.
  const auto extraMid = session_->extraMids().at(0);
  ASSERT_TRUE(extraMid);
  for (auto& [mid, track] : report["tracks"].items()) {
    if (mid != *extraMid) mainMid = mid;
  }
  ASSERT_FALSE(mainMid.empty()) << report.dump();
  EXPECT_LT(offerSdp_.find("a=mid:" + *extraMid), offerSdp_.find("a=mid:" + mainMid));
  // The browser knows each track's stream by the name the session gave it.
  EXPECT_EQ(report["tracks"][mainMid]["stream"], "screen") << report.dump();
  EXPECT_EQ(report["tracks"][*extraMid]["stream"], "screen2") << report.dump();

  // Pictures flow while the tracks are disabled, yet nothing of them is shown:
  // not when the channels open, nor once the extra track, enabled, has shown
  // pictures over the same transport while the main one was fed all along.
  EXPECT_GT(session_->framesPushed(), 0);
  EXPECT_EQ(frames(report, mainMid), 0);
  EXPECT_EQ(frames(report, *extraMid), 0);
  phase("1");
  session_->setExtra(0, true);
  report = waitForPage([&](json::Value& r) { return frames(r, *extraMid) > 5; });
  ASSERT_GT(frames(report, *extraMid), 5) << report.dump();
  EXPECT_EQ(frames(report, mainMid), 0);

  // Enabled: the browser decodes both tracks at their sizes, and keeps
  // decoding.
  session_->setVideoEnabled(true);
  auto decoding = [&](json::Value& r) {
    return frames(r, mainMid) > 5 && frames(r, *extraMid) > 5 && videoWidth(r, mainMid) > 0 &&
           videoWidth(r, *extraMid) > 0;
  };
  report = waitForPage(decoding);
  ASSERT_TRUE(decoding(report)) << report.dump();
  EXPECT_EQ(report["tracks"][mainMid]["frameWidth"], 640);
  EXPECT_EQ(report["tracks"][mainMid]["frameHeight"], 360);
  EXPECT_EQ(report["tracks"][*extraMid]["frameWidth"], 320);
  EXPECT_EQ(report["tracks"][*extraMid]["frameHeight"], 240);
  EXPECT_EQ(report["tracks"][mainMid]["codec"], "video/H264");
  phase("2");
  const int64_t mainBefore = frames(report, mainMid);
  const int64_t extraBefore = frames(report, *extraMid);
  report = waitForPage([&](json::Value& r) {
    return frames(r, mainMid) > mainBefore + 10 && frames(r, *extraMid) > extraBefore + 10;
  });
  EXPECT_GT(frames(report, mainMid), mainBefore + 10);
  EXPECT_GT(frames(report, *extraMid), extraBefore + 10);

  // The link's statistics, read from webrtcbin as the diagnostics read them:
  // a loopback call runs host to host, and the screen is being sent.
  phase("stats");
  {
    std::promise<LinkLog::Snapshot> snap;
    session_->linkSnapshot([&](LinkLog::Snapshot s) { snap.set_value(std::move(s)); });
    auto future = snap.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    LinkLog::Snapshot snapshot = future.get();
    auto pair = LinkLog::selectedPair(snapshot);
    ASSERT_TRUE(pair) << "no selected candidate pair";
    EXPECT_EQ(LinkLog::routeKind(*pair), "same-network");
    auto route = LinkLog::routeLine(*pair);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->rfind("link: using a direct route on the same network (host to host", 0), 0u) << *route;
    ASSERT_FALSE(snapshot.video.empty());
    EXPECT_GT(snapshot.video[0].bytesSent.value_or(0), 0);
    if (const char* path = getenv("TESSALY_STATS_FIXTURE")) {
      json::Value out = json::Value::array();
      for (const auto& e : recorder_.lastStats()) out.push_back({{"id", e.id}, {"type", e.type}, {"values", e.values}});
      std::ofstream(path) << out.dump(2) << "\n";
    }
    std::promise<std::optional<PeerSession::VideoSendStats>> sent;
    session_->videoSendStats([&](std::optional<PeerSession::VideoSendStats> v) { sent.set_value(v); });
    auto video = sent.get_future().get();
    ASSERT_TRUE(video);
    EXPECT_GT(video->bytesSent, 0);
    // What webrtcbin leaves out comes from the encoder side: real numbers,
    // not "?" or 0. Which stream comes first is not defined.
    EXPECT_GT(video->framesEncoded, 0);
    EXPECT_EQ(video->encoder, "x264");
    EXPECT_EQ(video->codec, "video/H264");
    EXPECT_TRUE(video->size == "640x360" || video->size == "320x240") << video->size;
    for (const auto& e : recorder_.lastStats()) {
      if (e.type != "outbound-rtp") continue;
      EXPECT_GT(e.values.value("totalEncodeTime", 0.0), 0) << e.id;
    }
    ASSERT_EQ(snapshot.video.size(), 2u);
    for (const auto& v : snapshot.video) {
      EXPECT_GT(v.framesEncoded.value_or(0), 0);
      EXPECT_GT(v.framesPerSecond.value_or(0), 0) << "pictures keep coming at about 30 a second";
      EXPECT_TRUE(v.width && v.height);
    }
  }

  // Host to page, through the session: every message at most 65536 bytes
  // goes; a larger one is refused, not lost silently.
  phase("3");
  EXPECT_TRUE(session_->sendControl("control-text"));
  EXPECT_TRUE(session_->sendJSON(SignalMessage("hello")));
  EXPECT_TRUE(session_->sendPointerJSON(SignalMessage("pointer-pos")));
  const std::string big = patterned(65536, 5);
  EXPECT_TRUE(session_->sendFile(big));
  EXPECT_FALSE(session_->sendFile(patterned(65537, 5)));
  const std::string pcm = patterned(3840, 9);
  EXPECT_TRUE(session_->sendAudio(pcm));
  // ...and the kinds the session has no operation for, on the raw channels.
  auto raw = [&](const char* label, std::string_view bytes, bool binary) {
    auto ch = recorder_.channel(label);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->send({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, binary)) << label;
  };
  raw("control", patterned(100, 1), true);
  raw("pointer", patterned(100, 2), true);
  raw("file", "file-text", false);
  raw("audio", "audio-text", false);

  // Page to host: text and binary on every channel, 65536 bytes on "file",
  // and one byte more, which the browser refuses.
  for (const char* label : {"control", "pointer", "file", "audio"}) {
    harness_->sendToPage({{"t", "page-send"}, {"label", label}, {"text", std::string("page-") + label}});
    harness_->sendToPage({{"t", "page-send"}, {"label", label}, {"size", 100}, {"seed", 3}});
  }
  harness_->sendToPage({{"t", "page-send"}, {"label", "file"}, {"size", 65536}, {"seed", 4}});
  harness_->sendToPage({{"t", "page-send"}, {"label", "file"}, {"size", 65537}, {"seed", 4}});

  auto pageGotAll = [&](json::Value& r) {
    auto count = [&](const char* label) { return r["channels"][label]["received"].size(); };
    return count("control") >= 3 && count("pointer") >= 2 && count("file") >= 2 && count("audio") >= 2 &&
           r["sends"].size() >= 10;
  };
  report = waitForPage(pageGotAll);
  ASSERT_TRUE(pageGotAll(report)) << report.dump();
  auto received = [&](const char* label) { return report["channels"][label]["received"]; };
  auto text = [](const json::Value& text) {
    return json::Value{{"binary", false}, {"size", text.get<std::string>().size()}, {"text", text}};
  };
  auto binary = [](const std::string& bytes) {
    return json::Value{{"binary", true}, {"size", bytes.size()}, {"checksum", rollingChecksum(bytes)}};
  };
  EXPECT_EQ(received("control"), json::Value({text("control-text"), text(R"({"t":"hello"})"), binary(patterned(100, 1))}));
  EXPECT_EQ(received("pointer"), json::Value({text(R"({"t":"pointer-pos"})"), binary(patterned(100, 2))}));
  EXPECT_EQ(received("file"), json::Value({binary(big), text("file-text")}));
  EXPECT_EQ(received("audio"), json::Value({binary(pcm), text("audio-text")}));
  const auto& sends = report["sends"];
  ASSERT_EQ(sends.size(), 10u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(sends[i]["ok"], true) << sends[i].dump();
  EXPECT_EQ(sends[9]["ok"], false) << "the browser sent a message of 65537 bytes";
  EXPECT_EQ(sends[9]["size"], 65537);

  // The transport carried every frame; the session passed on only text on
  // "control" and "pointer" and binary on "file", and nothing from "audio".
  const std::string fileBig = patterned(65536, 4);
  ASSERT_TRUE(waitForHost([&] {
    return recorder_.channel("file")->frames().size() >= 3 && recorder_.channel("audio")->frames().size() >= 2 &&
           recorder_.channel("control")->frames().size() >= 2 && recorder_.channel("pointer")->frames().size() >= 2 &&
           inbox_.read([](Inbox& i) { return i.file.size(); }) >= 2;
  }));
  for (const char* label : {"control", "pointer", "file", "audio"}) {
    auto f = recorder_.channel(label)->frames();
    ASSERT_GE(f.size(), 2u) << label;
    EXPECT_FALSE(f[0].binary) << label;
    EXPECT_EQ(f[0].head, std::string("page-") + label);
    EXPECT_TRUE(f[1].binary) << label;
    EXPECT_EQ(f[1].checksum, rollingChecksum(patterned(100, 3))) << label;
  }
  inbox_.read([&](Inbox& i) {
    EXPECT_EQ(i.control, std::vector<std::string>{"page-control"});
    EXPECT_EQ(i.pointer, std::vector<std::string>{"page-pointer"});
    EXPECT_EQ(i.file, (std::vector<std::string>{patterned(100, 3), fileBig}));
    return 0;
  });

  phase("4");
  source.reset();
  const int64_t pushed = session_->framesPushed();
  session_->close();
  EXPECT_TRUE(session_->isClosed());
  session_->push(picture(640, 360, 0), 0);
  EXPECT_FALSE(session_->sendControl("after close"));
  EXPECT_EQ(session_->framesPushed(), pushed);
}

// Two monitors on a private X server: the extra screen shows the second one
// on the session's extra track, and stopping it releases the track.
TEST_F(PeerSessionE2E, ExtraScreenSendsTheSecondMonitorOntoTheExtraTrack) {
  XvfbServer x(1280, 480, true);
  if (!x.ok()) TESSALY_SKIP_WITHOUT(x.error());
  XScreenPainter painter(x.display());
  ASSERT_TRUE(painter.ok());
  painter.fill(0, 0, 640, 480, 0xff0000);    // LEFT, the one the main picture shows
  painter.fill(640, 0, 640, 480, 0x00ff00);  // RIGHT
  auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
  DisplayID left = 0, right = 0;
  for (const auto& screen : platform->displays->screenNames()) {
    if (screen.name == "LEFT") left = screen.id;
    if (screen.name == "RIGHT") right = screen.id;
  }
  ASSERT_TRUE(left && right);

  connect(1);
  auto extra = ExtraScreens::make(dispatcher_, platform);
  std::promise<ExtraScreens::Slots> assigned;
  dispatcher_.main().post([&] {
    extra->apply({right, left}, left, {left, right}, session_,
                 [&](const ExtraScreens::Slots& s) { assigned.set_value(s); });
  });
  auto slots = assigned.get_future();
  ASSERT_EQ(slots.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(slots.get(), ExtraScreens::Slots{right});

  // The media ID is known once the answer is in.
  ASSERT_TRUE(waitForHost([&] { return session_->extraMids().at(0).has_value(); })) << "no answer applied";
  const auto mid = session_->extraMids().at(0);
  auto green = [&](json::Value& r) {
    const auto& c = r["tracks"][*mid]["centre"];
    return frames(r, *mid) > 3 && c.is_array() && c[0].get<int>() < 60 && c[1].get<int>() > 190 &&
           c[2].get<int>() < 60;
  };
  json::Value report = waitForPage(green, 30s);
  ASSERT_TRUE(green(report)) << report["tracks"].dump();
  EXPECT_EQ(report["tracks"][*mid]["frameWidth"], 640);
  EXPECT_EQ(report["tracks"][*mid]["frameHeight"], 480);
  EXPECT_EQ(report["tracks"][*mid]["codec"], "video/H264");

  // Stopped: the capture ends and the track sends nothing more.
  std::promise<void> stopped;
  dispatcher_.main().post([&] {
    extra->stop(session_);
    extra->refreshExclusions([&] { stopped.set_value(); });
  });
  ASSERT_EQ(stopped.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(extra->shownCopy().empty());
  // The main track, given one picture now, shows the session's repeat timer
  // at work: each of its ticks repeats a held extra picture before the main
  // one. Once the main picture has been shown, what was in flight on the
  // extra track has arrived; two repeats later a live extra track would have
  // shown more.
  std::string mainMid;
  for (auto& [m, track] : report["tracks"].items()) {
    if (m != *mid) mainMid = m;
  }
  ASSERT_FALSE(mainMid.empty()) << report.dump();
  session_->setVideoEnabled(true);
  session_->push(picture(640, 360, 0), 0);
  report = waitForPage([&](json::Value& r) { return frames(r, mainMid) >= 1; });
  ASSERT_GE(frames(report, mainMid), 1) << report.dump();
  const int64_t settled = frames(report, *mid);
  const int64_t mainShown = frames(report, mainMid);
  report = waitForPage([&](json::Value& r) { return frames(r, mainMid) >= mainShown + 2; });
  ASSERT_GE(frames(report, mainMid), mainShown + 2) << "the main picture is not repeated: " << report.dump();
  EXPECT_EQ(frames(report, *mid), settled);
}

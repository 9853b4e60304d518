// Faults in the middle of a support session, against the real host: the
// viewer's browser dies without a word, the X screen changes its size, the
// sound server dies, and the media path loses and delays datagrams. Each
// test lets a viewer in with the viewer page in headless Chromium, breaks one
// thing, and watches what the host does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../Platform/Linux/TestTone.h"
#include "E2EChecks.h"
#include "PrivatePulse.h"
#include "RecordingPeerConnection.h"
#include "SupportHostRig.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XScreenPainter.h"
#include "TestSupport/XvfbServer.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class FaultsE2E : public ::testing::Test {
 protected:
  void startHost() {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(1920, 1080);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    recording = std::make_unique<RecordingFactory>(*systemPeers);
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display(), nullptr, recording.get());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    usedSecret(SupportHostRig::password);
    rig->onMain([&] { rig->host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
    ASSERT_TRUE(rig->start()) << "the host did not open its share";
  }

  // A viewer let in, with the screen decoding.
  void letViewerIn(const std::vector<std::string>& driverFlags = {}) {
    viewer = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl(), driverFlags);
    ASSERT_TRUE(viewer->ok()) << viewer->error();
    viewer->fill("#code", SupportHostRig::code);
    viewer->fill("#password", SupportHostRig::password);
    viewer->click("#connect");
    auto report = viewer->waitFor([](json::Value& r) {
      return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 2;
    });
    ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
    ASSERT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::active(); }));
  }

  // Waits until the page has decoded `more` further pictures; answers the last report.
  json::Value framesGoOn(int more, std::chrono::milliseconds limit = 20s) {
    const int64_t from = viewer->report().value("decodedFrames", int64_t(0));
    return viewer->waitFor([&](json::Value& r) { return r.value("decodedFrames", int64_t(0)) >= from + more; },
                           limit);
  }

  void TearDown() override {
    viewer.reset();
    rig.reset();
    if (HasFailure())
      for (const auto& e : log.entries()) std::fprintf(stderr, "host: %s\n", e.line.c_str());
  }

  LogCapture log;
  std::unique_ptr<XvfbServer> xvfb;
  std::shared_ptr<PeerConnectionFactory> systemPeers = makeSystemPeerConnectionFactory();
  std::unique_ptr<RecordingFactory> recording;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
};

// A browser that dies says nothing: no "gone" reaches the database and no
// data channel closes. The ICE agent's keep-alives expect an answer, and
// once none has come for libnice's 50 s the pair fails, and with it the peer
// connection.
TEST_F(FaultsE2E, TheViewersBrowserDiesWithoutAWordAndTheHostEndsTheSessionByThePeerConnectionsState) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(letViewerIn());
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_GT(viewer->crash(), 0);
  ASSERT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::waiting(); }, 75s))
      << "the host still serves a dead viewer";
  const double noticed = secondsSince(killed);
  std::printf("the host ended the dead viewer's session after %.1f s\n", noticed);
  EXPECT_TRUE(log.contains("session ended: peer connection failed"));
  EXPECT_FALSE(log.contains("session ended: viewer left"));
  EXPECT_TRUE(rig->waitOnMain([&] { return !inside(*rig->host).capturer().isCapturing(); }));

  // The next viewer gets in.
  ASSERT_NO_FATAL_FAILURE(letViewerIn());
}

TEST_F(FaultsE2E, TheScreenChangesItsSizeMidStreamAndThePictureFollows) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(letViewerIn());
  auto report = viewer->report();
  EXPECT_EQ(report.value("videoWidth", 0), 1920);
  // XRandR on the test's X server: a mode of 1280x720, then back.
  const std::string xrandr = "DISPLAY=" + xvfb->display() + " xrandr";
  ASSERT_EQ(std::system((xrandr + " --newmode small 74.48 1280 1336 1472 1664 720 721 724 746 -HSync +Vsync").c_str()), 0);
  ASSERT_EQ(std::system((xrandr + " --addmode screen small").c_str()), 0);
  ASSERT_EQ(std::system((xrandr + " --output screen --mode small").c_str()), 0);
  report = viewer->waitFor([](json::Value& r) { return r.value("videoWidth", 0) == 1280; });
  EXPECT_EQ(report.value("videoWidth", 0), 1280) << report.dump();
  EXPECT_EQ(report.value("videoHeight", 0), 720) << report.dump();
  report = framesGoOn(10);
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();

  ASSERT_EQ(std::system((xrandr + " --output screen --mode 1920x1080").c_str()), 0);
  report = viewer->waitFor([](json::Value& r) { return r.value("videoWidth", 0) == 1920; });
  EXPECT_EQ(report.value("videoWidth", 0), 1920) << report.dump();
  report = framesGoOn(10);
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_EQ(rig->onMain([&] { return rig->host->status(); }), HostStatus::active());
}

TEST_F(FaultsE2E, TheSoundServerDiesMidStreamAndThePictureGoesOn) {
  PrivatePulse pulse;
  if (!pulse.ok()) TESSALY_SKIP_WITHOUT("no PulseAudio daemon of the test's own");
  ASSERT_NO_FATAL_FAILURE(startHost());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(letViewerIn());
  viewer->click("#sound");
  json::Value report;
  {
    TonePlayer tone;
    report = viewer->waitFor([](json::Value& r) { return r["audio"].value("frames", 0) >= 10; });
  }
  ASSERT_GE(report["audio"].value("frames", 0), 10) << report.dump();

  pulse.kill();
  // The sound stops, with a line that says so; the picture goes on.
  EXPECT_TRUE(rig->waitOnMain([&] { return log.contains("system sound stopped"); }));
  // What the server gave before it died may still be on its way through
  // the host's audio queue, however long a busy machine keeps it there:
  // the host's sending stops once that is through, and stays stopped while
  // the picture goes on. Sound from anywhere else never lets it stop.
  auto audio = recording->channel("audio");
  ASSERT_NE(audio, nullptr);
  size_t sent = audio->sent();
  bool stopped = false;
  for (int window = 0; !stopped && window < 10; ++window) {
    report = framesGoOn(30);
    ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
    const size_t now = audio->sent();
    stopped = now == sent;
    sent = now;
  }
  EXPECT_TRUE(stopped) << "sound without a sound server: " << sent << " frames sent";
  // The page got no frame the host did not send.
  EXPECT_LE(report["audio"].value("frames", int64_t(0)), static_cast<int64_t>(sent)) << report.dump();
  EXPECT_EQ(rig->onMain([&] { return rig->host->status(); }), HostStatus::active());
}

// 5 % of the datagrams lost and the rest 100 ms late, both ways, on a screen
// that changes all the time: the picture keeps coming.
TEST_F(FaultsE2E, TheMediaPathLosesFivePercentAndLagsAndThePictureKeepsComing) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  if (IsSkipped()) return;
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    XScreenPainter paint(xvfb->display());
    for (uint32_t i = 0; painting && paint.ok(); ++i) {
      paint.fill(0, 0, 1920, 1080, (i % 2) ? 0x204080 : 0x80c040);
      paint.fill(static_cast<int>(i * 37 % 1800), static_cast<int>(i * 23 % 1000), 120, 80, 0xffffff);
      // A new picture about thirty times a second; pacing only, nothing waits on it.
      std::this_thread::sleep_for(33ms);
    }
  });
  struct Stop {
    std::atomic<bool>& painting;
    std::thread& painter;
    ~Stop() {
      painting = false;
      painter.join();
    }
  } stop{painting, painter};

  ASSERT_NO_FATAL_FAILURE(letViewerIn({"--lossy", "0.05,100"}));
  const auto from = std::chrono::steady_clock::now();
  const int64_t framesFrom = viewer->report().value("decodedFrames", int64_t(0));
  auto report = framesGoOn(150, 90s);
  const double seconds = secondsSince(from);
  const int64_t frames = report.value("decodedFrames", int64_t(0)) - framesFrom;
  const auto relay = viewer->lossyFigures();
  std::printf("with 5 %% loss and 100 ms delay: %lld pictures decoded in %.1f s (%.1f per second); "
              "relay passed %lld datagrams, dropped %lld\n",
              static_cast<long long>(frames), seconds, frames / seconds,
              static_cast<long long>(relay.value("passed", int64_t(0))),
              static_cast<long long>(relay.value("dropped", int64_t(0))));
  EXPECT_GE(frames, 150) << report.dump();
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();
  // Every datagram took the lossy road, and some were lost on it.
  EXPECT_GT(relay.value("dropped", int64_t(0)), 0) << relay.dump();
  EXPECT_EQ(rig->onMain([&] { return rig->host->status(); }), HostStatus::active());
}

}  // namespace

// The diagnostics report, line by line.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "TestSupport/FakeCapturePlatform.h"
#include "SupportFakes.h"
#include "TessalySupportApp/DiagnosticsReport.h"
#include "TessalyCore/Capture/ScreenCapturer.h"

namespace tessaly::support::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::shared_ptr<tessaly::test::FakeDisplayServer> displays(int count, bool withoutMode = false) {
  auto server = std::make_shared<tessaly::test::FakeDisplayServer>();
  std::vector<tessaly::test::FakeDisplay> list;
  for (int i = 0; i < count; ++i) {
    tessaly::test::FakeDisplay d;
    d.id = 100 + i;
    d.bounds = Rect{1920.0 * i, 0, 1920.5, 1080};
    if (!(withoutMode && i == 0)) d.mode = DisplayMode{3840, 2160};
    d.main = i == 0;
    list.push_back(d);
  }
  server->setDisplays(list);
  return server;
}

TEST(SupportDiagnostics, Report) {
  // Without a host: seven lines plus the displays, the capture line last.
  {
    SupportRig rig;
    rig.platform->settings = std::nullopt;
    rig.displays = displays(2, true);
    auto app = rig.launch();
    app->copyDiagnostics();
    ASSERT_EQ(rig.platform->clipboard.size(), 1u);
    auto report = lines(rig.platform->clipboard[0]);
    ASSERT_EQ(report.size(), 9u);
    EXPECT_EQ(report[0], "Pellora Support diagnostics");
    EXPECT_EQ(report[1], "OS: Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(report[2], "Computer: Test Machine, running as " + DiagnosticsReport::buildArchitecture());
    EXPECT_EQ(report[3], "Screen capture allowed: true, at launch: true. Input control allowed: true");
    EXPECT_EQ(report[4], "Display 100: 1920x1080 points, 0x0 pixels, main");
    EXPECT_EQ(report[5], "Display 101: 1920x1080 points, 3840x2160 pixels");
    EXPECT_EQ(report[6], "Started: false, connected: false");
    EXPECT_EQ(report[7], "Screen pictures captured: 0. Last capture error: none");
    EXPECT_EQ(report[8], "Capture: not started");
  }
  // A host without a viewer: the sender line shows 0, then no statistics.
  {
    SupportRig rig;
    rig.displays = displays(10);
    auto app = rig.launch();
    rig.host->frames = 7;
    rig.host->error = "display not found";
    app->copyDiagnostics();
    EXPECT_TRUE(rig.platform->clipboard.empty());  // waits for the host
    ASSERT_EQ(rig.host->progress.size(), 1u);
    rig.host->progress[0](0, std::nullopt);
    rig.dispatcher.runUntilIdle();
    ASSERT_EQ(rig.platform->clipboard.size(), 1u);
    auto report = lines(rig.platform->clipboard[0]);
    ASSERT_EQ(report.size(), 4u + 8u + 5u);  // only eight of ten displays
    EXPECT_EQ(report[12], "Started: true, connected: false");
    EXPECT_EQ(report[13], "Screen pictures captured: 7. Last capture error: display not found");
    EXPECT_EQ(report[14], "Capture: " + rig.host->detail);
    EXPECT_EQ(report[15], "Pictures handed to the video sender: 0");
    EXPECT_EQ(report[16], "Video sender: no statistics yet (no viewer is connected)");
  }
  // Statistics that arrive on another thread: the clipboard is written on the main queue.
  {
    SupportRig rig;
    auto app = rig.launch();
    app->copyDiagnostics();
    PeerStats::VideoSendStats stats{120, 456789, "H264", "x264", "1920x1080", "none"};
    std::thread([&] { rig.host->progress[0](130, stats); }).join();
    EXPECT_TRUE(rig.platform->clipboard.empty());
    rig.dispatcher.runUntilIdle();
    auto report = lines(rig.platform->clipboard.at(0));
    EXPECT_EQ(report[report.size() - 2], "Pictures handed to the video sender: 130");
    EXPECT_EQ(report.back(),
              "Encoded: 120, bytes sent: 456789, codec: H264, encoder: x264, size: 1920x1080, limit: none");
  }
}

// The capture path keeps its name on the wire ("capture" message); the
// report names it in this system's words.
TEST(SupportDiagnostics, CaptureLineNamesTheCapturePathInThisSystemsWords) {
  const std::string rest = "; capture callbacks: 3; last frame status: complete";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ScreenCapturer::modeStream + rest, "Capture: X11 grabs when the screen changes (DAMAGE, MIT-SHM)" + rest},
      {ScreenCapturer::modeFallback + rest, "Capture: X11 grabs at a fixed rate (fallback)" + rest},
      {"something else" + rest, "Capture: something else" + rest},
  };
  for (const auto& [detail, line] : cases) {
    SCOPED_TRACE(detail);
    SupportRig rig;
    auto app = rig.launch();
    rig.host->detail = detail;
    app->copyDiagnostics();
    rig.host->progress.at(0)(0, std::nullopt);
    rig.dispatcher.runUntilIdle();
    auto report = lines(rig.platform->clipboard.at(0));
    EXPECT_EQ(report.at(report.size() - 3), line);
  }
}

TEST(SupportDiagnostics, PermissionsGrantedAfterLaunch) {
  SupportRig rig;
  rig.platform->screen = false;
  rig.platform->trusted = false;
  auto app = rig.launch();
  rig.platform->screen = true;
  rig.platform->trusted = true;
  app->copyDiagnostics();
  rig.host->progress.at(0)(0, std::nullopt);
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(lines(rig.platform->clipboard.at(0))[3],
            "Screen capture allowed: true, at launch: false. Input control allowed: true");
}

}  // namespace
}  // namespace tessaly::support::test

// One whole support session on a computer with two monitors: the viewer
// page joins with the support code and the temporary password, the person
// at the computer lets it in, and the page is greeted, sees the left
// monitor, drives the pointer and the keyboard there, switches to the right
// monitor, shows the left one beside it on an extra track, asks for the
// fastest picture, plays the computer's sound, and leaves. The computer is a private X server with a
// left and a right monitor, each painted a colour of its own by the test's X
// client, which also sees the input that arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../Platform/Linux/TestTone.h"
#include "SupportHostRig.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "E2EChecks.h"
#include "ViewerHarness.h"
#include "XEvents.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned long leftColour = 0xC81E1E;   // red
constexpr unsigned long rightColour = 0x1E3CC8;  // blue

TEST(SupportSessionE2E, AViewerIsGreetedSeesDrivesSwitchesScreensHearsAndLeaves) {
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
  LogCapture log;
  // What the host logged tells why a step failed.
  struct ShowLogOnFailure {
    LogCapture& log;
    ~ShowLogOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& e : log.entries()) std::fprintf(stderr, "host: %s\n", e.line.c_str());
    }
  } showLog{log};
  XvfbServer xvfb(3840, 1080, true);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT(xvfb.error());
  XEventClient client(xvfb.display());
  ASSERT_TRUE(client.ok());
  client.fill(0, 0, 1920, 1080, leftColour);
  client.fill(1920, 0, 1920, 1080, rightColour);
  SupportHostRig rig(nullptr, xvfb.display());
  if (!rig.server.ok()) TESSALY_SKIP_WITHOUT(rig.server.error());
  usedSecret(SupportHostRig::password);
  // The person at the computer says yes at once.
  rig.onMain([&] { rig.host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
  ASSERT_TRUE(rig.start()) << "the host did not open its share";
  ViewerHarness page(e2eDir, rig.pageUrl());
  ASSERT_TRUE(page.ok()) << page.error();

  page.fill("#code", SupportHostRig::code);
  page.fill("#password", SupportHostRig::password);
  page.click("#connect");
  auto report = page.waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && !r["roster"].is_null() && r.value("decodedFrames", 0) > 0;
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();

  // The greeting: exactly what a guest gets here, and the roster of one.
  const auto& hello = report["hello"];
  EXPECT_EQ(strings(hello["caps"]),
            (std::vector<std::string>{"video", "mouse", "keyboard", "chat", "audio", "draw", "displays",
                                      "multiscreen", "pointer", "quality", "stats"}));
  EXPECT_EQ(hello.value("role", ""), "admin");
  EXPECT_EQ(hello.value("control", false), true);
  EXPECT_EQ(report["roster"], (json::Value{{"t", "roster"},
                                           {"you", "admin"},
                                           {"controller", "admin"},
                                           {"max", 20},
                                           {"viewers", json::Value::array({{{"id", "admin"}, {"name", "Admin"}, {"role", "admin"}}})}}));
  // The monitors: the left one is the main display and shown first.
  int64_t left = -1, right = -1;
  for (const auto& d : hello["displays"]) {
    if (d.value("id", 0) == 0) continue;
    if (d.value("main", false)) left = d.value("id", -1);
    else right = d.value("id", -1);
  }
  ASSERT_GT(left, 0) << hello.dump();
  ASSERT_GT(right, 0) << hello.dump();
  EXPECT_EQ(hello.value("display", -1), left);
  json::Value colour;
  page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({"main"})), leftColour); });
  EXPECT_TRUE(near(colour, leftColour)) << colour.dump();
  EXPECT_TRUE(rig.waitOnMain([&] { return rig.host->status() == HostStatus::active(); }));

  // Moves and keys reach the test's X client on the left monitor.
  std::vector<std::string> seen;
  page.mouse("#screen", "move", 0.5, 0.5);
  EXPECT_TRUE(moveNear(client, 960, 540, 4, seen)) << joined(seen) << page.report().dump();
  page.mouse("#screen", "down", 0.5, 0.5);
  page.mouse("#screen", "up", 0.5, 0.5);
  page.key("press", "KeyB");
  auto key = nextEvent(client, "key-down ", seen);
  ASSERT_TRUE(key) << joined(seen);
  EXPECT_EQ(*key, "key-down b");

  // The right monitor on the main track: "display" with its id, its colour,
  // and the pointer lands there.
  page.select("#display", std::to_string(right));
  report = page.waitFor([&](json::Value& r) { return r["hello"].value("display", int64_t(-1)) == right; });
  EXPECT_EQ(report["hello"].value("display", int64_t(-1)), right) << report.dump();
  page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({"main"})), rightColour); });
  EXPECT_TRUE(near(colour, rightColour)) << colour.dump();
  seen.clear();
  page.mouse("#screen", "move", 0.25, 0.5);
  EXPECT_TRUE(moveNear(client, 1920 + 480, 540, 4, seen)) << joined(seen);

  // The left monitor beside it, on an extra track.
  page.click("#extras input[value=\"" + std::to_string(left) + "\"]");
  report = page.waitFor([](json::Value& r) { return r["slots"].size() == 1; });
  ASSERT_EQ(report["slots"].size(), 1u) << report.dump();
  const auto slot = report["slots"][0];
  EXPECT_EQ(slot.value("id", int64_t(-1)), left);
  const std::string mid = slot.value("mid", "");
  const auto mids = strings(report["mids"]);
  ASSERT_GE(mids.size(), 2u) << report.dump();
  EXPECT_NE(mid, report.value("mainMid", "")) << "the extra screen is not on the main track";
  EXPECT_NE(std::find(mids.begin(), mids.end(), mid), mids.end()) << report.dump();
  page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({mid})), leftColour); });
  EXPECT_TRUE(near(colour, leftColour)) << colour.dump();

  // The fastest picture: the host answers with the mode it now sends in.
  page.select("#quality", "fast");
  report = page.waitFor([](json::Value& r) { return r["quality"].is_object() && r["quality"].value("mode", "") == "fast"; });
  EXPECT_EQ(report["quality"].value("mode", ""), "fast") << report.dump();
  EXPECT_EQ(report["sent"].value("control:quality", 0), 1) << report.dump();

  // The computer's sound while a tone plays: 20 ms frames of 3840 bytes.
  page.click("#sound");
  {
    TonePlayer tone;
    report = page.waitFor([](json::Value& r) { return r["audio"].value("frames", 0) >= 10; });
  }
  EXPECT_GE(report["audio"].value("frames", 0), 10) << report.dump();
  EXPECT_EQ(report["audio"]["sizes"], json::Value::array({3840})) << report.dump();

  // Leaving: the host waits for the next viewer and captures nothing.
  page.click("#leave");
  EXPECT_TRUE(rig.waitOnMain([&] { return rig.host->status() == HostStatus::waiting(); }));
  EXPECT_TRUE(rig.waitOnMain([&] { return !inside(*rig.host).capturer().isCapturing(); }));
  EXPECT_TRUE(log.contains("session ended: viewer left"));

  // The link lines: the route the connection took, and one relay note.
  EXPECT_TRUE(log.contains("link: using a direct route on the same network (host to host"));
  int relayNotes = 0;
  for (const auto& e : log.entries()) relayNotes += e.line.rfind("relay: ", 0) == 0;
  EXPECT_EQ(relayNotes, 1);

  // The session's usage: bytes both ways (the pictures and sound out, the
  // input in) on the same network, as the usage record keeps them.
  std::optional<std::optional<SessionUsage::Totals>> usage;
  rig.onMain([&] { rig.host->sessionUsage([&](const std::optional<SessionUsage::Totals>& t) { usage = t; }); });
  ASSERT_TRUE(rig.waitOnMain([&] { return usage.has_value(); }));
  ASSERT_TRUE(*usage) << "no figures";
  EXPECT_GT((*usage)->bytesOut, 0);
  EXPECT_GT((*usage)->bytesIn, 0);
  EXPECT_EQ((*usage)->route, "same-network");
  SessionHistory::Info info{1000, "guest", std::nullopt, std::nullopt, SessionSource(std::nullopt, std::nullopt)};
  const auto record = SessionUsage::record(info, 2000, *usage);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["bytesOut"], (*usage)->bytesOut);
  EXPECT_EQ((*record)["bytesIn"], (*usage)->bytesIn);
  EXPECT_EQ((*record)["route"], "same-network");
  for (const auto& e : log.entries()) EXPECT_EQ(e.line.find(SupportHostRig::password), std::string::npos) << e.line;
}

}  // namespace

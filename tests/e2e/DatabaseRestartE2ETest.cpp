// The database dies in the middle of a support session and comes back: the
// local database server, keeping its state in a file the way a real service
// keeps it, is killed (SIGKILL) while a viewer in headless Chromium watches
// the screen, then started again on the same port with the same file. The
// host must find its way back to "waiting" by itself, the viewer's session
// must end in an orderly way, and the database must hold no session records
// left half-written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "E2EChecks.h"
#include "SupportHostRig.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/XvfbServer.h"
#include "TestSupport/ScopedVariable.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

size_t countLines(const LogCapture& log, const std::string& part) {
  size_t n = 0;
  for (const auto& e : log.entries())
    if (e.line.find(part) != std::string::npos) ++n;
  return n;
}

class DatabaseRestartE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(640, 480);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    // The server the rig starts reads and keeps this file.
    stateVariable = std::make_unique<ScopedVariable>("LOCAL_DB_STATE", (state / "db.json").string());
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    rig->onMain([&] { rig->host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
    ASSERT_TRUE(rig->start()) << "the host did not open its share";
  }

  void TearDown() override {
    viewer.reset();
    rig.reset();
    if (HasFailure())
      for (const auto& e : log.entries()) std::fprintf(stderr, "host: %s\n", e.line.c_str());
  }

  // A viewer with the temporary password, let in, with the screen decoding.
  std::unique_ptr<ViewerHarness> letViewerIn() {
    auto page = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
    EXPECT_TRUE(page->ok()) << page->error();
    if (!page->ok()) return nullptr;
    page->fill("#code", SupportHostRig::code);
    page->fill("#password", SupportHostRig::password);
    page->click("#connect");
    auto report = page->waitFor([](json::Value& r) {
      return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 2;
    });
    EXPECT_EQ(report.value("state", ""), "connected") << report.dump();
    EXPECT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::active(); }));
    return page;
  }

  std::string share() const { return std::string("shares/") + SupportHostRig::code; }
  std::string sessions() const { return std::string("shareSessions/") + SupportHostRig::code; }

  TempFolder state;
  std::unique_ptr<ScopedVariable> stateVariable;
  LogCapture log;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
};

TEST_F(DatabaseRestartE2E, TheDatabaseKilledMidSessionAndRestartedEndsTheSessionCleanlyAndTheHostReturnsByItself) {
  viewer = letViewerIn();
  ASSERT_TRUE(viewer);
  const json::Value before = rig->server.tree(share());
  ASSERT_TRUE(before.is_object()) << before.dump();
  const std::string owner = before.value("owner", "");
  const double until = before.value("until", 0.0);
  ASSERT_FALSE(owner.empty());
  ASSERT_EQ(rig->server.tree(sessions()).size(), 1u) << rig->server.tree(sessions()).dump();
  usedSecret(SupportHostRig::password);

  // Killed mid-stream: the channel reports every admitted session as left
  // before it goes offline, so the host ends the session it can no longer
  // signal for, says it is connecting, and keeps trying with growing pauses.
  const size_t viewerLeft = countLines(log, "session ended: viewer left");
  const auto killed = std::chrono::steady_clock::now();
  rig->server.kill();
  ASSERT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::connecting(); }))
      << toString(rig->onMain([&] { return rig->host->status(); }));
  EXPECT_EQ(countLines(log, "session ended: viewer left"), viewerLeft + 1);
  EXPECT_TRUE(rig->waitOnMain([&] { return !inside(*rig->host).capturer().isCapturing(); }));
  std::vector<double> failures;
  ASSERT_TRUE(eventually(
      [&] {
        const size_t n = countLines(log, "Firebase relay:");
        while (failures.size() < n) failures.push_back(secondsSince(killed));
        return failures.size() >= 3;
      },
      30s))
      << "the host gave up instead of trying again";
  std::printf("the host's attempts while the database was down failed at");
  for (double s : failures) std::printf(" %.1f s", s);
  std::printf(" after the kill\n");

  // Back on the same port with the same file: the host returns by itself
  // with the account it had, and opens its share again.
  ASSERT_TRUE(rig->server.restart()) << rig->server.error();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::waiting(); }, 60s))
      << toString(rig->onMain([&] { return rig->host->status(); }));
  ASSERT_TRUE(eventually([&] { return rig->server.tree(share()).value("until", 0.0) > until; }))
      << rig->server.tree(share()).dump();
  std::printf("the host was waiting again %.1f s after the restart\n", secondsSince(restarted));
  EXPECT_EQ(rig->server.tree(share()).value("owner", ""), owner);

  // The page hears that its session is gone once its event stream is back.
  auto report = viewer->waitFor([](json::Value& r) { return r.value("state", "") == "ended"; });
  EXPECT_EQ(report.value("state", ""), "ended") << report.dump();
  std::printf("the page's session ended, its peer connection %s\n", report["connection"].dump().c_str());

  // Nothing of the dead session stays: no session records at all, and the
  // share is whole.
  EXPECT_TRUE(rig->server.tree(sessions()).is_null()) << rig->server.tree(sessions()).dump();
  const json::Value after = rig->server.tree(share());
  EXPECT_EQ(after.size(), 2u) << after.dump();
  std::printf("the database after the restart: %s\n", rig->server.tree("").dump().c_str());
  EXPECT_EQ(rig->onMain([&] { return rig->host->status(); }), HostStatus::waiting());

  // The next viewer joins as before.
  viewer.reset();
  auto next = letViewerIn();
  ASSERT_TRUE(next);
}

}  // namespace

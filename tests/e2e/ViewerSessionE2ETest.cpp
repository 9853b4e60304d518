// A person joins a support host with the viewer page: the page that the
// local database server serves, in headless Chromium, signs up, writes its
// session record, answers the offer and proves the password with WebCrypto,
// and checks the host's proof; the host is the support host with its real
// Firebase client, webrtcbin and X11 capture.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SupportHostRig.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path e2eDir = TESSALY_E2E_DIR;

class ViewerSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    if (!getenv("DISPLAY")) TESSALY_SKIP_WITHOUT("no X display");
    rig = std::make_unique<SupportHostRig>();
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    usedSecret(SupportHostRig::password);
    ASSERT_TRUE(rig->start()) << "the host did not open its share";
  }

  void openPage() {
    viewer = std::make_unique<ViewerHarness>(e2eDir, rig->pageUrl());
    ASSERT_TRUE(viewer->ok()) << viewer->error();
  }

  void TearDown() override {
    viewer.reset();
    rig.reset();
    for (const auto& e : log.entries()) EXPECT_EQ(e.line.find(SupportHostRig::password), std::string::npos) << e.line;
  }

  void connect(const std::string& typedPassword) {
    viewer->fill("#code", "012 345 678");
    viewer->fill("#password", typedPassword);
    viewer->click("#connect");
  }

  json::Value waitForPage(const std::function<bool(const json::Value&)>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json::Value report;
    while (std::chrono::steady_clock::now() < deadline) {
      report = viewer->report();
      if (done(report)) break;
      std::this_thread::sleep_for(50ms);
    }
    return report;
  }

  static std::vector<std::string> strings(const json::Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
      for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : "?");
    return out;
  }

  LogCapture log;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
};

TEST_F(ViewerSessionE2E, TheRightPasswordGetsTheHostsProvenChallengeAndAWrongOneIsRefused) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  // The right password, typed as it is read out.
  connect("731 946");
  auto report = waitForPage([](const json::Value& r) { return r.value("state", "") == "verified"; });
  ASSERT_EQ(report.value("state", ""), "verified") << report.dump();
  EXPECT_EQ(report["challenge"], (json::Value{{"verified", true}, {"password", false}}));
  EXPECT_TRUE(log.contains("viewer joined with the ID and password"));
  const std::string session = report.value("session", "");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(rig->onMain([&] { return rig->host->viewer().accepted && rig->host->viewer().accepted->isGuest; }));
  EXPECT_EQ(rig->onMain([&] { return rig->host->viewer().primarySession; }), std::optional<std::string>(session));
  // The record the page wrote: the server's time and the anonymous provider.
  auto record = rig->server.tree(std::string("shareSessions/") + SupportHostRig::code + "/" + session + "/viewer");
  EXPECT_EQ(record.value("provider", ""), "anonymous");
  EXPECT_TRUE(record["createdAt"].is_number()) << record.dump();

  // Leaving ends the host's session.
  viewer->click("#leave");
  ASSERT_TRUE(rig->waitOnMain([&] { return !rig->host->viewer().primarySession; }));
  EXPECT_TRUE(log.contains("session ended: viewer left"));

  // A wrong password: "auth-failed", then "peer-left"; the refusal is
  // logged and counted once.
  connect("000000");
  report = waitForPage([](const json::Value& r) { return r.value("state", "") == "ended"; });
  ASSERT_EQ(report.value("state", ""), "ended") << report.dump();
  EXPECT_EQ(strings(report["notices"]), std::vector<std::string>{"auth-failed"});
  auto received = strings(report["received"]);
  ASSERT_GE(received.size(), 3u) << report.dump();
  EXPECT_EQ(received.front(), "offer");
  EXPECT_EQ(std::vector<std::string>(received.end() - 2, received.end()),
            (std::vector<std::string>{"notice", "peer-left"}));
  EXPECT_EQ(report["challenge"], json::Value()) << "no challenge for a refused viewer";
  EXPECT_EQ(report.value("status", ""), "The password is not right.");
  EXPECT_TRUE(log.contains("sign-in refused: "));
  EXPECT_TRUE(log.contains("session ended: handshake rejected: wrong temporary password"));
  EXPECT_EQ(rig->onMain([&] { return rig->host->tempPassword().failures; }), 1);
}

TEST_F(ViewerSessionE2E, TheDatabaseRefusesAViewerRecordThatClaimsAnotherProvider) {
  auto account = rig->server.signUp();
  usedSecret(account.idToken);
  const std::string tree = std::string("/shareSessions/") + SupportHostRig::code + ".json?auth=" + account.idToken;
  auto claim = [&](const std::string& provider) {
    return rig->server.request("POST", tree, json::dump(json::Value{{"viewer", {{"provider", provider}}}})).status;
  };
  EXPECT_EQ(claim("google.com"), 401);
  EXPECT_EQ(claim("password"), 401);
  EXPECT_EQ(claim("anonymous"), 200);
}

}  // namespace

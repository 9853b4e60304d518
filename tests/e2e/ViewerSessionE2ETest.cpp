// A person joins a support host with the viewer page: the page that the
// local database server serves, in headless Chromium, signs up, writes its
// session record, answers the offer and proves the password with WebCrypto,
// and checks the host's proof; the person at the computer (the test) lets
// the viewer in or not; once in, the page shows the screen and drives the
// computer's mouse and keyboard. The host is the support host with its real
// Firebase client, webrtcbin, X11 capture and XTest input on a private X
// server, where an X client of the test sees what arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "SupportHostRig.h"
#include "E2EChecks.h"
#include "TestSupport/HostInside.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "ViewerHarness.h"
#include "XEvents.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

class ViewerSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(1920, 1080);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    rig = std::make_unique<SupportHostRig>(nullptr, xvfb->display());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    usedSecret(SupportHostRig::password);
    // The person at the computer: the test answers.
    rig->onMain([&] {
      rig->host->setOnConsent([this](std::function<void(bool)> reply) {
        std::lock_guard<std::mutex> lock(consentMutex);
        consentReply = std::move(reply);
      });
    });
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

  json::Value waitForPage(const std::function<bool(json::Value&)>& done) { return viewer->waitFor(done); }

  // Waits until the person at the computer is asked, and answers.
  bool answerConsent(bool allow) {
    std::function<void(bool)> reply;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!reply && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(consentMutex);
        reply = std::exchange(consentReply, nullptr);
      }
      if (!reply) std::this_thread::sleep_for(20ms);
    }
    if (!reply) return false;
    // The reply may come from any thread.
    reply(allow);
    return true;
  }

  static std::vector<std::string> strings(const json::Value& list) {
    std::vector<std::string> out;
    if (list.is_array())
      for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : "?");
    return out;
  }

  static int count(json::Value report, const std::string& sent) {
    return report["sent"].value(sent, 0);
  }

  LogCapture log;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<SupportHostRig> rig;
  std::unique_ptr<ViewerHarness> viewer;
  std::mutex consentMutex;
  std::function<void(bool)> consentReply;
};

TEST_F(ViewerSessionE2E, ThePersonAtTheComputerDeclinesAndAWrongPasswordIsRefused) {
  ASSERT_NO_FATAL_FAILURE(openPage());
  // The right password, typed as it is read out: the host proves itself,
  // then the person at the computer is asked.
  connect("731 946");
  auto report = waitForPage([](json::Value& r) {
    return r["challenge"].is_object() && r.value("state", "") == "approval";
  });
  ASSERT_EQ(report.value("state", ""), "approval") << report.dump();
  EXPECT_EQ(report["challenge"], (json::Value{{"verified", true}, {"password", false}}));
  EXPECT_EQ(report.value("status", ""), "Waiting for the person at the computer to allow the connection…");
  EXPECT_TRUE(log.contains("viewer joined with the ID and password"));
  const std::string session = report.value("session", "");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(rig->onMain([&] { return inside(*rig->host).viewer().primarySession; }), std::optional<std::string>(session));
  // The record the page wrote: the server's time and the anonymous provider.
  auto record = rig->server.tree(std::string("shareSessions/") + SupportHostRig::code + "/" + session + "/viewer");
  EXPECT_EQ(record.value("provider", ""), "anonymous");
  EXPECT_TRUE(record["createdAt"].is_number()) << record.dump();

  // No: "declined", then "peer-left"; the viewer never signed in.
  ASSERT_TRUE(answerConsent(false));
  report = waitForPage([](json::Value& r) { return r.value("state", "") == "ended"; });
  ASSERT_EQ(report.value("state", ""), "ended") << report.dump();
  EXPECT_EQ(strings(report["notices"]), (std::vector<std::string>{"waiting-approval", "declined"}));
  auto received = strings(report["received"]);
  ASSERT_GE(received.size(), 2u) << report.dump();
  EXPECT_EQ(std::vector<std::string>(received.end() - 2, received.end()),
            (std::vector<std::string>{"notice", "peer-left"}));
  EXPECT_EQ(report["hello"], json::Value()) << "no greeting for a declined viewer";
  EXPECT_EQ(report.value("decodedFrames", -1), 0);
  EXPECT_EQ(report.value("status", ""), "The person at the computer did not allow the connection.");
  EXPECT_TRUE(log.contains("session ended: the person at this computer did not allow it"));
  EXPECT_FALSE(log.contains("signed in with the ID and password"));
  ASSERT_TRUE(rig->waitOnMain([&] { return !inside(*rig->host).viewer().primarySession; }));

  // A wrong password: "auth-failed", then "peer-left"; the refusal is
  // logged and counted once, and nobody is asked.
  connect("000000");
  report = waitForPage([](json::Value& r) { return r.value("state", "") == "ended"; });
  ASSERT_EQ(report.value("state", ""), "ended") << report.dump();
  EXPECT_EQ(strings(report["notices"]), std::vector<std::string>{"auth-failed"});
  received = strings(report["received"]);
  ASSERT_GE(received.size(), 3u) << report.dump();
  EXPECT_EQ(received.front(), "offer");
  EXPECT_EQ(std::vector<std::string>(received.end() - 2, received.end()),
            (std::vector<std::string>{"notice", "peer-left"}));
  EXPECT_EQ(report["challenge"], json::Value()) << "no challenge for a refused viewer";
  EXPECT_EQ(report.value("status", ""), "The password is not right.");
  EXPECT_TRUE(log.contains("sign-in refused: "));
  EXPECT_TRUE(log.contains("session ended: handshake rejected: wrong temporary password"));
  EXPECT_EQ(rig->onMain([&] { return rig->host->tempPassword().failures; }), 1);
  std::lock_guard<std::mutex> lock(consentMutex);
  EXPECT_FALSE(consentReply) << "the person was asked about a refused viewer";
}

TEST_F(ViewerSessionE2E, ALetInViewerSeesTheScreenAndDrivesPointerAndKeyboard) {
  XEventClient client(xvfb->display());
  ASSERT_TRUE(client.ok());
  ASSERT_NO_FATAL_FAILURE(openPage());
  connect("731946");
  auto report = waitForPage([](json::Value& r) {
    return r.value("state", "") == "approval" && r.value("connection", "") == "connected";
  });
  ASSERT_EQ(report.value("connection", ""), "connected") << report.dump();
  // While the person decides, the connection is up and capture runs for
  // the first picture, but the page decodes nothing.
  ASSERT_TRUE(rig->waitOnMain([&] { return rig->host->captureFrames() > 0; }));
  report = viewer->report();
  EXPECT_EQ(report.value("decodedFrames", -1), 0) << report.dump();
  EXPECT_EQ(report.value("videoWidth", -1), 0);
  EXPECT_EQ(report["hello"], json::Value());
  EXPECT_FALSE(log.contains("signed in with the ID and password"));

  // Yes: signed in, greeted, and the screen on the main track.
  ASSERT_TRUE(answerConsent(true));
  report = waitForPage([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 2 && !r["roster"].is_null();
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_GT(report.value("decodedFrames", 0), 2) << report.dump();
  EXPECT_EQ(report.value("videoWidth", 0), 1920);
  EXPECT_EQ(report.value("videoHeight", 0), 1080);
  EXPECT_EQ(report.value("status", ""), "Connected. You control the computer.");
  EXPECT_EQ(report.value("rosterText", ""), "In this session: Admin (you, in control).");
  EXPECT_TRUE(log.contains("signed in with the ID and password"));
  EXPECT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::active(); }));

  // The mouse over the picture: moves go on "pointer" and move the X
  // pointer to the same place of the screen (0.25 of 1919, 0.5 of 1079).
  std::vector<std::string> seen;
  viewer->mouse("#screen", "move", 0.25, 0.5);
  ASSERT_TRUE(moveNear(client, 480, 540, 4, seen)) << joined(seen) << viewer->report().dump();
  report = viewer->report();
  EXPECT_GE(count(report, "pointer:move"), 1) << report.dump();
  EXPECT_EQ(count(report, "control:move"), 0) << report.dump();

  // A right click there, the wheel, and a key typed on the focused picture.
  seen.clear();
  viewer->mouse("#screen", "down", 0.75, 0.25, "right");
  auto press = nextEvent(client, "press ", seen);
  ASSERT_TRUE(press) << joined(seen);
  EXPECT_EQ(press->substr(0, 8), "press 3 ") << *press;
  auto [px, py] = pointOf(*press);
  EXPECT_NEAR(px, 1439, 4) << *press;
  EXPECT_NEAR(py, 270, 4) << *press;
  viewer->mouse("#screen", "up", 0.75, 0.25, "right");
  auto release = nextEvent(client, "release ", seen);
  ASSERT_TRUE(release) << joined(seen);
  EXPECT_EQ(release->substr(0, 10), "release 3 ") << *release;
  // Scrolling down the page scrolls down on the computer (button 5).
  viewer->mouse("#screen", "wheel", 0.5, 0.5, "left", 0, 240);
  press = nextEvent(client, "press ", seen);
  ASSERT_TRUE(press) << joined(seen);
  EXPECT_EQ(press->substr(0, 8), "press 5 ") << *press;
  viewer->key("press", "KeyA");
  auto key = nextEvent(client, "key-down ", seen);
  ASSERT_TRUE(key) << joined(seen);
  EXPECT_EQ(*key, "key-down a");
  key = nextEvent(client, "key-up ", seen);
  ASSERT_TRUE(key) << joined(seen);
  EXPECT_EQ(*key, "key-up a");
  report = viewer->report();
  EXPECT_EQ(count(report, "control:btn"), 2) << report.dump();
  EXPECT_EQ(count(report, "control:key"), 2) << report.dump();

  // Leaving ends the host's session and stops capture.
  viewer->click("#leave");
  ASSERT_TRUE(rig->waitOnMain([&] { return !inside(*rig->host).viewer().primarySession; }));
  EXPECT_TRUE(log.contains("session ended: viewer left"));
  EXPECT_TRUE(rig->waitOnMain([&] { return rig->host->status() == HostStatus::waiting(); }));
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

// Two people look at one Mac-mode host through the viewer page in headless
// Chromium: the first signs in as a paired device and opens the watch code,
// the second joins with that code as a watcher and sees the screen; once the
// first hands it control its mouse moves the X pointer, and the first then
// removes it. The host runs its real mac-mode Firebase client on the local
// database server, webrtcbin, X11 capture and XTest input on a private X
// server, where an X client of the test sees what arrives.
#include <gtest/gtest.h>

#include <algorithm>

#include "MacHostRig.h"
#include "E2EChecks.h"
#include "TessalyCore/Support/Base64URL.h"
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

// One command from a page, as it would send it; whether it went out.
bool command(ViewerHarness& page, const json::Value& message) {
  return page.evaluate("window.viewer.session().command(" + json::dump(message) + ")") == json::Value(true);
}

class WatchersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    xvfb = std::make_unique<XvfbServer>(1920, 1080);
    if (!xvfb->ok()) TESSALY_SKIP_WITHOUT(xvfb->error());
    rig = std::make_unique<MacHostRig>(xvfb->display());
    if (!rig->server.ok()) TESSALY_SKIP_WITHOUT(rig->server.error());
    ASSERT_TRUE(rig->start()) << "the host's Firebase channel did not come up";
  }

  void TearDown() override {
    second.reset();
    first.reset();
    rig.reset();
  }

  // Opens a page at `url` and joins the host with `password`.
  std::unique_ptr<ViewerHarness> joinWith(const std::string& url, const std::string& password) {
    auto page = std::make_unique<ViewerHarness>(e2eDir, url);
    EXPECT_TRUE(page->ok()) << page->error();
    if (!page->ok()) return nullptr;
    page->fill("#code", "123 456 789");
    page->fill("#password", password);
    page->click("#connect");
    return page;
  }

  LogCapture log;
  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<MacHostRig> rig;
  std::unique_ptr<ViewerHarness> first, second;
};

TEST_F(WatchersE2E, AWatcherJoinsWithTheCodeIsHandedControlAndIsRemoved) {
  XEventClient client(xvfb->display());
  ASSERT_TRUE(client.ok());

  // The first page signs in as a paired device and is the person in charge.
  const auto device = rig->pairing->addDevice("First page", Date::now(rig->dispatcher.wallClock()));
  const std::string key = Base64URL::encode(device.key);
  usedSecret(key);
  first = joinWith(rig->pageUrl() + "&device=" + device.id + "&devkey=" + key, "000000");
  ASSERT_TRUE(first);
  auto report = first->waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && !r["roster"].is_null();
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_EQ(report["challenge"], (json::Value{{"verified", true}, {"password", false}}));
  EXPECT_EQ(report["hello"].value("role", ""), "admin");
  EXPECT_TRUE(log.contains("signed in as a paired device"));

  // It opens the watch code and reads it from its roster.
  ASSERT_TRUE(command(*first, {{"t", "ctl-invite"}, {"on", true}}));
  report = first->waitFor([](json::Value& r) { return r["roster"].contains("invite"); });
  ASSERT_TRUE(report["roster"].contains("invite")) << report.dump();
  std::string code = report["roster"]["invite"].value("code", "");
  code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
  ASSERT_EQ(code.size(), 6u) << report.dump();
  usedSecret(code);

  // The second page joins with the code and watches.
  second = joinWith(rig->pageUrl(), code);
  ASSERT_TRUE(second);
  auto watching = second->waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 2 && !r["roster"].is_null();
  });
  ASSERT_EQ(watching.value("state", ""), "connected") << watching.dump();
  EXPECT_EQ(watching["challenge"].value("verified", false), true);
  EXPECT_EQ(watching["hello"].value("role", ""), "watcher");
  EXPECT_EQ(watching["hello"].value("control", true), false);
  EXPECT_EQ(watching.value("videoWidth", 0), 1920);
  EXPECT_EQ(watching.value("status", ""), "Connected. You are watching the computer.");
  const std::string session = watching.value("session", "");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(log.contains("a viewer joined to watch"));
  report = first->waitFor([](json::Value& r) { return r["roster"]["viewers"].size() == 2; });
  EXPECT_EQ(report["roster"]["viewers"].size(), 2u) << report.dump();

  // Its mouse does nothing until the person in charge hands it control.
  ASSERT_TRUE(command(*first, {{"t", "ctl-grant"}, {"to", session}}));
  watching = second->waitFor([&](json::Value& r) { return r["roster"].value("controller", "") == session; });
  ASSERT_EQ(watching["roster"].value("controller", ""), session) << watching.dump();
  std::vector<std::string> seen;
  second->mouse("#screen", "move", 0.25, 0.5);
  ASSERT_TRUE(moveNear(client, 480, 540, 4, seen)) << joined(seen) << second->report().dump();

  // Removed: "removed", then "peer-left"; the host keeps the first viewer.
  ASSERT_TRUE(command(*first, {{"t", "ctl-kick"}, {"who", session}}));
  watching = second->waitFor([](json::Value& r) { return r.value("state", "") == "ended"; });
  ASSERT_EQ(watching.value("state", ""), "ended") << watching.dump();
  EXPECT_EQ(strings(watching["notices"]), std::vector<std::string>{"removed"});
  auto received = strings(watching["received"]);
  ASSERT_GE(received.size(), 2u) << watching.dump();
  EXPECT_EQ(std::vector<std::string>(received.end() - 2, received.end()),
            (std::vector<std::string>{"notice", "peer-left"}));
  EXPECT_TRUE(log.contains("watcher left: removed by the person in charge"));
  EXPECT_TRUE(rig->waitOnMain([&] { return inside(*rig->host).watchers().empty(); }));
  EXPECT_EQ(rig->onMain([&] { return inside(*rig->host).viewer().controllerToken.value(); }), ControlHolder::primary());
  report = first->waitFor([](json::Value& r) { return r["roster"]["viewers"].size() == 1; });
  EXPECT_EQ(report["roster"]["viewers"].size(), 1u) << report.dump();
}

}  // namespace

// The partner form's fill script in headless Chromium, on the page's fake
// clock.
#include <gtest/gtest.h>

#include "TessalyCore/Remote/RemoteConnect.h"
#include "E2EChecks.h"
#include "TestSupport/RequiredEnvironment.h"
#include "ViewerHarness.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

// The viewer page's ID form: "tabs" (hidden or not), a "tab-id" tab, and
// the guest form, whose submit handler notes what it was sent.
std::string formPage(bool tabsHidden, bool withPassword) {
  return std::string("<!doctype html><body>") + "<div id='tabs'" + (tabsHidden ? " hidden" : "") +
         "><button id='tab-id' onclick='window.tabClicked = true'>ID</button></div>" +
         "<form id='guest-form'><input id='guest-id'>" + (withPassword ? "<input id='guest-pw'>" : "") +
         "</form><script>"
         "window.submitted = undefined; window.tabClicked = false; window.fill = undefined;"
         "document.getElementById('guest-form').addEventListener('submit', (e) => {"
         "  e.preventDefault();"
         "  const pw = document.getElementById('guest-pw');"
         "  window.submitted = { id: document.getElementById('guest-id').value, password: pw ? pw.value : null,"
         "                      tabClicked: !!window.tabClicked };"
         "});</script></body>";
}

// One browser for the suite, on a fake clock; each test sets the page's
// content anew.
class FillScript : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ViewerHarness::unavailableReason(e2eDir)) return;
    viewer.emplace(e2eDir);
    if (viewer->ok()) viewer->installClock();  // the page's timers run in virtual time
  }
  static void TearDownTestSuite() { viewer.reset(); }
  void SetUp() override {
    if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
    if (!viewer || !viewer->ok()) TESSALY_SKIP_WITHOUT(viewer ? viewer->error() : "the viewer did not start");
  }

  // Starts the script in the page (as the body of an async function of
  // `id` and `password`); its answer stays in window.fill.
  void start(const std::string& id, const std::string& password) {
    const std::string body = json::dump(json::Value(std::string(RemoteConnect::fillScriptBody)));
    ASSERT_EQ(viewer->evaluate("(() => { const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;"
                               " window.fill = new AsyncFunction('id', 'password', " + body + ")(" +
                               json::dump(json::Value(id)) + ", " + json::dump(json::Value(password)) +
                               "); return true; })()"),
              json::Value(true));
  }
  // The script's answer, or "pending".
  json::Value answer() {
    return viewer->evaluate("Promise.race([window.fill, Promise.resolve('pending')])").value_or("no answer");
  }

  static inline std::optional<ViewerHarness> viewer;
};

}  // namespace

TEST_F(FillScript, ClicksTheTabFillsBothFieldsAndSubmits) {
  for (bool withRequestSubmit : {true, false}) {
    viewer->setContent(formPage(false, true));
    if (!withRequestSubmit)
      viewer->evaluate("window.requestSubmit = HTMLFormElement.prototype.requestSubmit,"
                       " delete HTMLFormElement.prototype.requestSubmit");
    start("879702784", "123456");
    EXPECT_EQ(viewer->evaluate("window.fill"), json::Value(true));
    EXPECT_EQ(viewer->evaluate("window.submitted"),
              json::Value({{"id", "879702784"}, {"password", "123456"}, {"tabClicked", true}}))
        << (withRequestSubmit ? "requestSubmit" : "a submit event");
  }
  viewer->evaluate("HTMLFormElement.prototype.requestSubmit = window.requestSubmit");
}

TEST_F(FillScript, WaitsTenSecondsForTheTabsThenGivesUp) {
  viewer->setContent(formPage(true, true));
  start("879702784", "123456");
  viewer->runClockFor(9900);
  EXPECT_EQ(answer(), "pending");
  viewer->runClockFor(100);
  EXPECT_EQ(answer(), json::Value(false));
  EXPECT_EQ(viewer->evaluate("window.submitted === undefined"), json::Value(true));

  // Tabs that show up within the wait are used.
  viewer->setContent(formPage(true, true));
  start("879702784", "123456");
  viewer->runClockFor(5000);
  EXPECT_EQ(answer(), "pending");
  viewer->evaluate("document.getElementById('tabs').hidden = false");
  viewer->runClockFor(100);
  EXPECT_EQ(answer(), json::Value(true));
}

TEST_F(FillScript, AMissingFieldAnswersFalse) {
  viewer->setContent(formPage(false, false));
  start("879702784", "123456");
  EXPECT_EQ(viewer->evaluate("window.fill"), json::Value(false));
  EXPECT_EQ(viewer->evaluate("window.submitted === undefined"), json::Value(true));
}

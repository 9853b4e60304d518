// The black screen end to end: a paired device's viewer page, in headless
// Chromium, turns it on; the person at the computer then sees black over the
// screen, while the page's picture goes on showing the screen beneath the
// covers, changes included; turned off, the covers go. The computer is a
// private X server painted by the test's own X client.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SupportHostRig.h"
#include "TessalyLinux/ScreenCoverX11.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "E2EChecks.h"
#include "ViewerHarness.h"
#include "XEvents.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned long green = 0x1EB43C;
constexpr unsigned long orange = 0xE6821E;

// What the person at the computer sees at a point: the screen's pixel there.
class ScreenReader {
 public:
  explicit ScreenReader(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~ScreenReader() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long value = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return value;
  }

 private:
  Display* display_;
};

TEST(BlackScreenE2E, ThePageKeepsSeeingTheScreenWhileThePersonAtTheComputerSeesBlack) {
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
  XvfbServer xvfb(640, 480);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT(xvfb.error());
  XEventClient client(xvfb.display());
  ASSERT_TRUE(client.ok());
  client.fill(0, 0, 640, 480, green);
  ScreenReader screen(xvfb.display());
  ASSERT_TRUE(screen.ok());
  SupportHostRig rig(nullptr, xvfb.display(),
                     [&](HostPlatform& p) { p.screenCover = ScreenCoverX11::open(xvfb.display()); });
  if (!rig.server.ok()) TESSALY_SKIP_WITHOUT(rig.server.error());
  rig.onMain([&] { rig.host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
  ASSERT_TRUE(rig.start()) << "the host did not open its share";

  // A paired device: the black screen is offered to it, never to a guest.
  const PairedDevice device =
      rig.onMain([&] { return rig.pairing->addDevice("Test viewer", Date::now(rig.dispatcher.wallClock())); });
  ViewerHarness page(e2eDir, rig.pageUrl() + "&device=" + device.id + "&devkey=" + Base64URL::encode(device.key));
  ASSERT_TRUE(page.ok()) << page.error();
  page.fill("#code", SupportHostRig::code);
  page.fill("#password", "000000");
  page.click("#connect");
  auto report = page.waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 0;
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();
  const auto& caps = report["hello"]["caps"];
  ASSERT_NE(std::find(caps.begin(), caps.end(), json::Value("blackscreen")), caps.end()) << report.dump();
  json::Value colour;
  page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({"main"})), green); });
  ASSERT_TRUE(near(colour, green)) << colour.dump();

  // On: black where the person at the computer looks, the real screen on the page.
  page.evaluate("window.viewer.session().command({ t: 'blackscreen', down: true, text: '' })");
  EXPECT_TRUE(eventually([&] { return screen.pixel(320, 240) == 0; })) << std::hex << screen.pixel(320, 240);
  page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({"main"})), green); });
  EXPECT_TRUE(near(colour, green)) << colour.dump();
  // A change beneath the covers reaches the page; the person still sees black.
  client.fill(0, 0, 640, 480, orange);
  page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({"main"})), orange); });
  EXPECT_TRUE(near(colour, orange)) << colour.dump();
  EXPECT_EQ(screen.pixel(320, 240), 0ul);

  // Off: the person at the computer sees the screen again.
  page.evaluate("window.viewer.session().command({ t: 'blackscreen', down: false })");
  EXPECT_TRUE(eventually([&] { return screen.pixel(320, 240) == orange; })) << std::hex << screen.pixel(320, 240);
}

}  // namespace

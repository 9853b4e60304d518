// Two starts of the real support program in one desktop session: a viewer
// is connected to the first, whose window was closed (hidden: the desktop
// has a tray that leads back to it); the second
// start hands over to the first, whose window comes forward, and ends at
// once; the viewer stays connected and the share keeps its owner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "SupportApp/ProgramRig.h"
#include "E2EChecks.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "TrayHost.h"
#include "ViewerHarness.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

using namespace tessaly;
using namespace tessaly::test;
using namespace tessaly::support::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned long allowColour = 0xCC3838;  // the filled "Allow" button

// The centre of the pixels of `colour` on the screen of `display`, if any.
std::optional<std::pair<int, int>> findColour(const std::string& display, unsigned long colour) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return std::nullopt;
  Window root = DefaultRootWindow(x);
  XWindowAttributes a{};
  XGetWindowAttributes(x, root, &a);
  XImage* image = XGetImage(x, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  int left = a.width, top = a.height, right = -1, bottom = -1;
  for (int y = 0; image && y < a.height; ++y)
    for (int xx = 0; xx < a.width; ++xx)
      if ((XGetPixel(image, xx, y) & 0xFFFFFF) == colour) {
        left = std::min(left, xx), right = std::max(right, xx);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  if (image) XDestroyImage(image);
  XCloseDisplay(x);
  if (right < 0) return std::nullopt;
  return std::make_pair((left + right) / 2, (top + bottom) / 2);
}

// What the desktop's close button does: WM_DELETE_WINDOW to the window.
void askToClose(const std::string& display, const std::string& id) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(x);
}

// Polls `done` (a guard against a hang, not a measure).
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(SupportTwoCopiesE2E, ASecondStartBringsTheFirstWindowForwardAndEndsWhileTheViewerStaysConnected) {
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
  if (!std::filesystem::exists(builtProgram)) TESSALY_SKIP_WITHOUT("the support program is not built");
  if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v xdotool >/dev/null") != 0)
    TESSALY_SKIP_WITHOUT("no keyring daemon or xdotool");
  XvfbServer xvfb(1920, 1080);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT(xvfb.error());
  // With a tray, closing the window while connected hides it (without one
  // it stays among the open windows).
  TrayHost tray(xvfb.display());
  ASSERT_TRUE(tray.ok());
  ProgramRig rig;
  ASSERT_TRUE(rig.db.ok()) << rig.db.error();
  const std::string title = "Pellora Support";
  auto windows = [&] { return KeyringSession::visibleWindows(xvfb.display(), title); };

  KeyringSession first(rig.home.path(), {rig.program.string()},
                       {KeyringSession::Bus::unlockedKeyring, "", {{"DISPLAY", xvfb.display()}}, true});
  ASSERT_TRUE(first.waitFor("support status: waiting"));
  auto share = rig.share();
  ASSERT_TRUE(share);
  const std::string code = share->first;
  const std::string password = rig.storedPassword(first.address());
  ASSERT_EQ(password.size(), 6u);
  usedSecret(password);
  ASSERT_EQ(windows().size(), 1u);
  const std::string window = windows()[0];

  // A viewer joins and the person here allows it.
  ViewerHarness page(e2eDir, rig.db.baseURL() + "/viewer/?key=local-support");
  ASSERT_TRUE(page.ok()) << page.error();
  page.fill("#code", code);
  page.fill("#password", password);
  page.click("#connect");
  std::optional<std::pair<int, int>> allow;
  ASSERT_TRUE(eventually([&] { return (allow = findColour(xvfb.display(), allowColour)).has_value(); }))
      << "the window does not ask: " << page.report().dump();
  const std::string click = "DISPLAY=" + xvfb.display() + " xdotool mousemove " + std::to_string(allow->first) +
                            " " + std::to_string(allow->second) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  auto report = page.waitFor([](json::Value& r) {
    return r.value("state", "") == "connected" && r.value("decodedFrames", 0) > 0;
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();

  // The window closed while connected only hides.
  askToClose(xvfb.display(), window);
  ASSERT_TRUE(eventually([&] { return windows().empty(); })) << "the window did not hide";

  // The second start in the same session: it hands over and ends at once.
  const auto started = std::chrono::steady_clock::now();
  KeyringSession second(rig.home.path(), {rig.program.string()},
                        {KeyringSession::Bus::joined, first.address(), {{"DISPLAY", xvfb.display()}}, true});
  auto status = second.waitForEnd(20s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("the second start ended after %.2f s\n", seconds);
  ASSERT_TRUE(status) << "the second start did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(second.count("the helper is already running"), 1);
  EXPECT_EQ(second.count("support status"), 0) << "the second start built a host";

  // The first copy's window comes forward; the viewer stays and the share keeps its owner.
  EXPECT_TRUE(eventually([&] { return windows() == std::vector<std::string>{window}; }))
      << "the first window did not come forward";
  EXPECT_TRUE(first.waitFor("another start of the helper asked for this window", 10s));
  const int64_t frames = page.report().value("decodedFrames", int64_t(0));
  report = page.waitFor([&](json::Value& r) { return r.value("decodedFrames", int64_t(0)) > frames + 10; });
  EXPECT_EQ(report.value("state", ""), "connected") << report.dump();
  EXPECT_EQ(rig.share(), share) << "the share changed hands";
  EXPECT_FALSE(rig.db.tree("shareSessions/" + code).is_null()) << "the viewer's session record went";

  int ended = first.signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
  EXPECT_FALSE(rig.share());
  for (const auto* run : {&first, &second})
    for (const auto& line : run->lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

}  // namespace

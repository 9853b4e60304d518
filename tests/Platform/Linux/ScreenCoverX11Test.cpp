// The black screen on a real X server with two monitors: what is covered,
// what the host's capture shows instead (the desktop beneath the covers,
// its changes too), covers rebuilt when the monitors change, whose input
// still arrives (the host's own XTEST input does; a second master pair plays
// the person at the computer, whose input does not), the end chord, and a
// start refused because another program holds a device.
#include <gtest/gtest.h>
#include "TestSupport/Colours.h"
// After gtest, whose names X's macros (None) would spoil.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyLinux/DisplayImageSourceX11.h"
#include "TessalyLinux/DisplayServerX11.h"
#include "TessalyLinux/EventPosterX11.h"
#include "TessalyLinux/ScreenCoverX11.h"
#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XScreenPainter.h"
#include "TestSupport/XvfbServer.h"
#include "XEventClient.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using test::pixelAt;

using namespace ::tessaly::test::colours;

// Pictures delivered on capture threads.
class CoverInbox {
 public:
  void add(const PixelBufferRef& p) {
    std::lock_guard lock(lock_);
    pictures_.push_back(p);
    changed_.notify_all();
  }
  // The first picture from the n-th on (from 0) for which `ok` holds.
  PixelBufferRef waitFor(size_t from, const std::function<bool(const PixelBuffer&)>& ok) {
    std::unique_lock lock(lock_);
    PixelBufferRef found;
    changed_.wait_for(lock, 20s, [&] {
      for (; from < pictures_.size(); ++from)
        if (ok(*pictures_[from])) return (found = pictures_[from]) != nullptr;
      return false;
    });
    return found;
  }
  std::vector<PixelBufferRef> all() {
    std::lock_guard lock(lock_);
    return pictures_;
  }
  size_t count() { return all().size(); }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<PixelBufferRef> pictures_;
};

// An override-redirect window of one colour, as another program's popup.
// With `paintsOnce` it has no background and is painted once, never again
// when exposed.
class PlainWindow {
 public:
  PlainWindow(const std::string& display, int x, int y, int width, int height, unsigned long rgb,
              bool paintsOnce = false) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    const auto w = static_cast<unsigned>(width), h = static_cast<unsigned>(height);
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | (paintsOnce ? 0 : CWBackPixel), &a);
    XMapRaised(dpy_, window_);
    if (paintsOnce) {
      GC gc = XCreateGC(dpy_, window_, 0, nullptr);
      XSetForeground(dpy_, gc, rgb);
      XFillRectangle(dpy_, window_, gc, 0, 0, w, h);
      XFreeGC(dpy_, gc);
    }
    XSync(dpy_, False);
  }
  ~PlainWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  unsigned long id() const { return window_; }

 private:
  Display* dpy_ = nullptr;
  Window window_ = 0;
};

// A second master pointer and keyboard, typed on through its own XTEST
// keyboard: the person sitting at the computer.
class Person {
 public:
  explicit Person(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("person");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(dpy_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(dpy_, False);
    keyboard_ = idOf("person keyboard");
    pointer_ = idOf("person pointer");
    const int xtest = idOf("person XTEST keyboard");
    if (xtest > 0) device_ = XOpenDevice(dpy_, xtest);
  }
  ~Person() {
    if (device_) XCloseDevice(dpy_, device_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return device_ != nullptr; }
  // A slave of the person's pair.
  int pointerSlave() { return idOf("person XTEST pointer"); }

  // Gives the person's keyboard focus to `window`.
  void focus(unsigned long window) {
    XISetFocus(dpy_, keyboard_, window, CurrentTime);
    XSync(dpy_, False);
  }
  void key(KeySym sym, bool down) {
    XTestFakeDeviceKeyEvent(dpy_, device_, XKeysymToKeycode(dpy_, sym), down ? True : False, nullptr, 0, CurrentTime);
    XSync(dpy_, False);
  }
  void chord(std::initializer_list<KeySym> modifiers, KeySym last) {
    for (KeySym m : modifiers) key(m, true);
    key(last, true);
    key(last, false);
    for (KeySym m : modifiers) key(m, false);
  }
  // Grabs a device of the person's pair as another program would.
  bool grab(int device) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XIEventMask mask{device, static_cast<int>(sizeof bits), bits};
    return XIGrabDevice(dpy_, device, DefaultRootWindow(dpy_), CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync,
                        False, &mask) == GrabSuccess;
  }
  void ungrab(int device) {
    XIUngrabDevice(dpy_, device, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  int idOf(const char* name) {
    int n = 0, id = -1;
    XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i)
      if (std::strcmp(devices[i].name, name) == 0) id = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    return id;
  }

  Display* dpy_ = nullptr;
  XDevice* device_ = nullptr;
  int keyboard_ = -1;
  int pointer_ = -1;
};

class ScreenCoverX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) TESSALY_SKIP_WITHOUT("no private X server: " + server.error());
    cover = ScreenCoverX11::open(server.display());
    ASSERT_TRUE(cover);
    cover->setEvents({[this] { escapes.set_value(); },
                      [this] {
                        std::lock_guard l(changeLock);
                        ++rebuilds;
                        rebuilt.notify_all();
                      }});
    auto displays = DisplayServerX11(server.display()).activeDisplays();
    ASSERT_EQ(displays.size(), 2u);
    left = displays[0].id;
    right = displays[1].id;
    screen = XOpenDisplay(server.display().c_str());
    ASSERT_TRUE(screen);
  }
  void TearDown() override {
    if (capturer) {
      std::promise<void> done;
      capturer->stop([&] { done.set_value(); });
      done.get_future().wait_for(20s);
    }
    if (screen) XCloseDisplay(screen);
  }

  // What the screen shows at a root pixel, as 0xRRGGBB: what the person at
  // the computer sees.
  uint32_t shown(int x, int y) {
    XImage* image = XGetImage(screen, DefaultRootWindow(screen), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xdeadbeef;
    const auto pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

  // A capturer of the right monitor that keeps every picture.
  void captureRight() {
    capturer = ScreenCapturer::make(dispatcher, CapturePlatform::make(makeSystemCaptureBackends(server.display())));
    capturer->setFrameHandler([this](const PixelBufferRef& p, int64_t) { inbox.add(p); });
    std::promise<CaptureStatus> started;
    capturer->start(right, [&](const CaptureStatus& s) { started.set_value(s); });
    auto status = started.get_future();
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(status.get());
  }

  // Waits until a rebuild of the covers leaves `done` true.
  bool waitForRebuild(const std::function<bool()>& done) {
    std::unique_lock l(changeLock);
    return rebuilt.wait_for(l, 20s, [&] { return rebuilds > 0 && done(); });
  }

  // The next key event the client sees, skipping pointer events.
  std::optional<std::string> nextKey(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto event = client->next(timeout);
      if (!event || event->rfind("key-", 0) == 0) return event;
    }
  }

  test::XvfbServer server{3840, 1080, true};
  std::shared_ptr<ScreenCoverX11> cover;
  std::promise<void> escapes;
  std::mutex changeLock;
  std::condition_variable rebuilt;
  int rebuilds = 0;
  Display* screen = nullptr;
  AsioDispatcher dispatcher{4};
  std::shared_ptr<ScreenCapturer> capturer;
  CoverInbox inbox;
  std::unique_ptr<test::XEventClient> client;
  uint32_t left = 0, right = 0;
};

TEST_F(ScreenCoverX11Test, SharedCoversTheShownMonitorOnly) {
  test::XScreenPainter painter(server.display());
  painter.fill(0, 0, 3840, 1080, red);
  ASSERT_TRUE(cover->start(right));
  ASSERT_EQ(cover->windowIDs().size(), 1u);
  EXPECT_EQ(shown(960, 540), red);
  EXPECT_EQ(shown(1920 + 960, 540), 0u);
  // The note sits near the bottom, in grey.
  XImage* strip = XGetImage(screen, DefaultRootWindow(screen), 1920 + 700, 1080 - 40, 520, 16, AllPlanes, ZPixmap);
  ASSERT_TRUE(strip);
  bool note = false;
  for (int y = 0; y < 16 && !note; ++y)
    for (int x = 0; x < 520 && !note; ++x) note = (XGetPixel(strip, x, y) & 0xffffff) != 0;
  XDestroyImage(strip);
  EXPECT_TRUE(note);

  cover->stop();
  EXPECT_TRUE(cover->windowIDs().empty());
  ASSERT_TRUE(cover->start(std::nullopt));
  EXPECT_EQ(cover->windowIDs().size(), 2u);
}

TEST_F(ScreenCoverX11Test, TheFallbackCaptureShowsWhatTheCoversHide) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  client->fill(0, 0, 3840, 1080, red);
  client->fill(1920 + 100, 200, 100, 100, blue);
  ASSERT_TRUE(cover->start(std::nullopt));
  EXPECT_EQ(shown(960, 540), 0u);
  EXPECT_EQ(shown(1920 + 150, 250), 0u);

  DisplayImageSourceX11 images(server.display());
  auto picture = images.createImage(right);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, 960, 540) & 0xffffff, red);
  EXPECT_EQ(pixelAt(*picture, 150, 250) & 0xffffff, blue);
  // Nothing of the note either.
  int notRed = 0;
  for (int y = 1080 - 40; y < 1080 - 24; ++y)
    for (int x = 700; x < 1220; ++x) notRed += (pixelAt(*picture, x, y) & 0xffffff) != red;
  EXPECT_EQ(notRed, 0);

  // What is drawn under a cover shows too.
  client->fill(1920 + 400, 400, 100, 100, green);
  EXPECT_EQ(shown(1920 + 450, 450), 0u);
  picture = images.createImage(right);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, 450, 450) & 0xffffff, green);
  auto leftPicture = images.createImage(left);
  ASSERT_TRUE(leftPicture);
  EXPECT_EQ(pixelAt(*leftPicture, 960, 540) & 0xffffff, red);
}

TEST_F(ScreenCoverX11Test, AWindowThatNeverRepaintsStillShowsBeneathTheCovers) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  client->fill(0, 0, 3840, 1080, red);
  PlainWindow once(server.display(), 1920 + 300, 300, 200, 200, yellow, true);
  ASSERT_EQ(shown(1920 + 400, 400), yellow);
  ASSERT_TRUE(cover->start(right));
  DisplayImageSourceX11 images(server.display());
  auto picture = images.createImage(right);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, 400, 400) & 0xffffff, yellow);
  EXPECT_EQ(pixelAt(*picture, 960, 540) & 0xffffff, red);
}

TEST_F(ScreenCoverX11Test, TheDesktopPicturePublishedOnTheRootShowsBeneathTheCovers) {
  // Set straight on the root, as a desktop picture setter without a desktop
  // window does, and published for others to read.
  const Window root = DefaultRootWindow(screen);
  Pixmap desktop = XCreatePixmap(screen, root, 64, 64, static_cast<unsigned>(DefaultDepth(screen, DefaultScreen(screen))));
  GC gc = XCreateGC(screen, desktop, 0, nullptr);
  XSetForeground(screen, gc, cyan);
  XFillRectangle(screen, desktop, gc, 0, 0, 64, 64);
  XFreeGC(screen, gc);
  XSetWindowBackgroundPixmap(screen, root, desktop);
  XClearWindow(screen, root);
  XChangeProperty(screen, root, XInternAtom(screen, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&desktop), 1);
  XSync(screen, False);
  ASSERT_EQ(shown(1920 + 960, 540), cyan);

  ASSERT_TRUE(cover->start(right));
  EXPECT_EQ(shown(1920 + 960, 540), 0u);
  DisplayImageSourceX11 images(server.display());
  auto picture = images.createImage(right);
  ASSERT_TRUE(picture);
  EXPECT_EQ(pixelAt(*picture, 960, 540) & 0xffffff, cyan);
}

TEST_F(ScreenCoverX11Test, TheStreamShowsTheDesktopAndItsChangesBeneathTheCovers) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  client->fill(0, 0, 3840, 1080, red);
  captureRight();
  auto redAt = [](const PixelBuffer& p, int x, int y) {
    return (pixelAt(p, x * p.width() / 1920, y * p.height() / 1080) & 0xffffff) == red;
  };
  ASSERT_TRUE(inbox.waitFor(0, [&](const PixelBuffer& p) { return redAt(p, 960, 540); }));

  ASSERT_TRUE(cover->start(std::nullopt));
  ASSERT_EQ(shown(1920 + 960, 540), 0u);
  // The root reports no damage beneath a cover; the picture still follows.
  client->fill(1920 + 400, 400, 100, 100, green);
  EXPECT_EQ(shown(1920 + 450, 450), 0u);
  EXPECT_TRUE(inbox.waitFor(0, [&](const PixelBuffer& p) {
    return (pixelAt(p, 450 * p.width() / 1920, 450 * p.height() / 1080) & 0xffffff) == green;
  }));
  for (const auto& p : inbox.all()) EXPECT_TRUE(redAt(*p, 960, 540));

  // Once the covers are gone, the picture is the plain screen again.
  cover->stop();
  const size_t before = inbox.count();
  client->fill(1920 + 400, 400, 100, 100, blue);
  EXPECT_TRUE(inbox.waitFor(before, [&](const PixelBuffer& p) {
    return (pixelAt(p, 450 * p.width() / 1920, 450 * p.height() / 1080) & 0xffffff) == blue;
  }));
}

TEST_F(ScreenCoverX11Test, AWindowExcludedByItsIDIsLeftOutOfTheStream) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  client->fill(0, 0, 3840, 1080, red);
  PlainWindow popup(server.display(), 1920 + 500, 300, 400, 300, yellow);
  captureRight();
  auto at = [](const PixelBuffer& p, int x, int y) {
    return pixelAt(p, x * p.width() / 1920, y * p.height() / 1080) & 0xffffff;
  };
  ASSERT_TRUE(inbox.waitFor(0, [&](const PixelBuffer& p) { return at(p, 700, 450) == yellow; }));

  const size_t before = inbox.count();
  capturer->setExcludedWindowIDs({static_cast<uint32_t>(popup.id())});
  capturer->refreshExclusions();
  EXPECT_TRUE(inbox.waitFor(before, [&](const PixelBuffer& p) { return at(p, 700, 450) == red; }));
  EXPECT_EQ(shown(1920 + 700, 450), yellow);
}

TEST_F(ScreenCoverX11Test, CoversAreRebuiltWhenTheMonitorsChange) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  client->fill(0, 0, 3840, 1080, red);
  ASSERT_TRUE(cover->start(std::nullopt));
  const auto before = cover->windowIDs();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(shown(3500, 540), 0u);

  // RIGHT shrinks to 1000 pixels: its cover follows, the rest shows.
  auto xrandr = [&](const std::string& arguments) {
    return std::system(("DISPLAY=" + server.display() + " xrandr " + arguments + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(xrandr("--delmonitor RIGHT"), 0);
  ASSERT_EQ(xrandr("--setmonitor RIGHT 1000/264x1080/286+1920+0 none"), 0);
  ASSERT_TRUE(waitForRebuild([&] { return cover->windowIDs().size() == 2 && shown(3500, 540) == red; }))
      << rebuilds << " " << cover->windowIDs().size() << " " << shown(3500, 540);
  const auto after = cover->windowIDs();
  EXPECT_NE(after, before);
  EXPECT_EQ(shown(960, 540), 0u);
  EXPECT_EQ(shown(1920 + 500, 540), 0u);
  EXPECT_EQ(shown(3500, 540), red);

  // The new covers stay out of the capture.
  DisplayImageSourceX11 images(server.display());
  auto picture = images.createImage(right);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 1000);
  EXPECT_EQ(pixelAt(*picture, 500, 540) & 0xffffff, red);
}

TEST_F(ScreenCoverX11Test, OnlyTheHostsOwnInputArrivesAndTheChordEndsIt) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  Person person(server.display());
  ASSERT_TRUE(person.ok());
  auto poster = EventPosterX11::open(server.display());
  ASSERT_TRUE(poster);

  // Without the black screen, the person's keys reach the window.
  person.focus(client->window());
  person.chord({}, XK_q);
  ASSERT_EQ(nextKey().value_or("nothing"), "key-down q");
  ASSERT_EQ(nextKey().value_or("nothing"), "key-up q");

  ASSERT_TRUE(cover->start(std::nullopt));
  person.chord({}, XK_x);
  person.chord({XK_Control_L, XK_Super_L}, XK_b);  // not the chord
  person.chord({}, XK_y);
  // The host's own input still arrives, and it is the first thing that does.
  auto a = poster->keyFor("KeyA", false);
  ASSERT_TRUE(a);
  poster->post(InputEvent::keyboard(0, "KeyA", *a, true));
  poster->post(InputEvent::keyboard(0, "KeyA", *a, false));
  EXPECT_EQ(nextKey().value_or("nothing"), "key-down a");
  EXPECT_EQ(nextKey().value_or("nothing"), "key-up a");

  // The chord, with Shift as well, ends it at once.
  person.chord({XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L}, XK_b);
  ASSERT_EQ(escapes.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cover->windowIDs().empty());
  person.chord({}, XK_z);
  std::optional<std::string> key;
  do {
    key = nextKey();
    ASSERT_TRUE(key);
    EXPECT_NE(*key, "key-down x");
    EXPECT_NE(*key, "key-down y");
  } while (*key != "key-down z");
}

TEST_F(ScreenCoverX11Test, ADeviceHeldElsewhereRefusesTheStartAndHoldsNothing) {
  client = std::make_unique<test::XEventClient>(server.display());
  ASSERT_TRUE(client->ok());
  Person person(server.display());
  ASSERT_TRUE(person.ok());
  person.focus(client->window());
  ASSERT_TRUE(person.grab(person.pointerSlave()));
  EXPECT_FALSE(cover->start(std::nullopt));
  EXPECT_TRUE(cover->windowIDs().empty());
  person.chord({}, XK_q);
  EXPECT_EQ(nextKey().value_or("nothing"), "key-down q");
  person.ungrab(person.pointerSlave());
  EXPECT_TRUE(cover->start(std::nullopt));
}

}  // namespace
}  // namespace tessaly

// The black screen on a real X server with two monitors: what is covered,
// whose input still arrives (the host's own XTEST input does; a second
// master pair plays the person at the computer, whose input does not), the
// end chord, and a start refused because another program holds a device.
#include <gtest/gtest.h>
// After gtest, whose names X's macros (None) would spoil.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstring>
#include <future>
#include <memory>

#include "TessalyCore/Platform/Linux/DisplayImageSourceX11.h"
#include "TessalyCore/Platform/Linux/DisplayServerX11.h"
#include "TessalyCore/Platform/Linux/EventPosterX11.h"
#include "TessalyCore/Platform/Linux/ScreenCoverX11.h"
#include "TestSupport/FakeCapturePlatform.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XScreenPainter.h"
#include "TestSupport/XvfbServer.h"
#include "XEventClient.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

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
    cover->setEvents({[this] { escapes.set_value(); }, nullptr});
    auto displays = DisplayServerX11(server.display()).activeDisplays();
    ASSERT_EQ(displays.size(), 2u);
    left = displays[0].id;
    right = displays[1].id;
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
  std::unique_ptr<test::XEventClient> client;
  uint32_t left = 0, right = 0;
};

TEST_F(ScreenCoverX11Test, SharedCoversTheShownMonitorOnly) {
  test::XScreenPainter painter(server.display());
  painter.fill(0, 0, 3840, 1080, 0xff0000);
  ASSERT_TRUE(cover->start(right));
  ASSERT_EQ(cover->windowIDs().size(), 1u);
  DisplayImageSourceX11 images(server.display());
  auto leftPicture = images.createImage(left);
  auto rightPicture = images.createImage(right);
  ASSERT_TRUE(leftPicture && rightPicture);
  EXPECT_EQ(test::pixelAt(*leftPicture, 960, 540) & 0xffffff, 0xff0000u);
  EXPECT_EQ(test::pixelAt(*rightPicture, 960, 540) & 0xffffff, 0u);
  // The note sits near the bottom, in grey.
  bool note = false;
  for (int y = 1080 - 40; y < 1080 - 24 && !note; ++y)
    for (int x = 700; x < 1220 && !note; ++x) note = (test::pixelAt(*rightPicture, x, y) & 0xffffff) != 0;
  EXPECT_TRUE(note);

  cover->stop();
  EXPECT_TRUE(cover->windowIDs().empty());
  ASSERT_TRUE(cover->start(std::nullopt));
  EXPECT_EQ(cover->windowIDs().size(), 2u);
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

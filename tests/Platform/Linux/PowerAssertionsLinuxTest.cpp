#include <gtest/gtest.h>
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "TessalyLinux/PowerAssertionsLinux.h"
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "TessalyCore/HostController/KeepAwake.h"
#include "TestSupport/LogindMock.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"

using namespace tessaly;

namespace {

// Polls an observable state of another process until it holds.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using Inhibitor = std::tuple<std::string, std::string, std::string, std::string>;  // what, who, why, mode

std::vector<Inhibitor> listInhibitors(const std::string& address) {
  std::vector<Inhibitor> list;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return list;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
      sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "ListInhibitors", &error, &reply, "") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
    const char *what, *who, *why, *mode;
    uint32_t uid, pid;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
      list.emplace_back(what, who, why, mode);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return list;
}

class KeepAwakeLogindTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::LogindMock::unavailable()) TESSALY_SKIP_WITHOUT(*why);
    ASSERT_FALSE(bus.address().empty()) << "the private bus did not start";
  }
  std::shared_ptr<PowerAssertions> power() const {
    PowerAssertionsLinux::Options o;
    o.busAddress = bus.address();
    o.displayName = ":";  // no X display: only the system assertion here
    o.timeout = std::chrono::seconds(20);  // the mock may be slow on a busy machine
    return std::make_shared<PowerAssertionsLinux>(o);
  }
  test::PrivateBus bus;
};

TEST_F(KeepAwakeLogindTest, HoldsOneIdleBlockLockWhileHeld) {
  test::LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  const std::vector<Inhibitor> one{{"idle", "Pellora", "Pellora is waiting for remote connections", "block"}};
  {
    KeepAwake awake(power());
    EXPECT_TRUE(awake.holdSystemAwake(true));
    EXPECT_TRUE(awake.holdSystemAwake(true));
    EXPECT_EQ(listInhibitors(bus.address()), one);
    EXPECT_TRUE(awake.holdSystemAwake(false));
    EXPECT_TRUE(eventually([&] { return listInhibitors(bus.address()).empty(); }));

    EXPECT_TRUE(awake.holdSystemAwake(true));
    EXPECT_EQ(listInhibitors(bus.address()), one);
  }
  EXPECT_TRUE(eventually([&] { return listInhibitors(bus.address()).empty(); }));
}

TEST_F(KeepAwakeLogindTest, WithoutLogindTheHoldFailsAndALaterOneTriesAgain) {
  KeepAwake awake(power());
  EXPECT_FALSE(awake.holdSystemAwake(true));
  test::LogindMock logind(bus);
  ASSERT_TRUE(logind.running());
  EXPECT_TRUE(awake.holdSystemAwake(true));
  EXPECT_EQ(listInhibitors(bus.address()).size(), 1u);
}

class KeepAwakeScreenSaverTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb.ok()) TESSALY_SKIP_WITHOUT(xvfb.error());
    dpy = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(dpy, nullptr);
    int event = 0, error = 0;
    ASSERT_TRUE(XScreenSaverQueryExtension(dpy, &event, &error));
    info = XScreenSaverAllocInfo();
    XSetScreenSaver(dpy, 1, 0, DontPreferBlanking, AllowExposures);  // on after 1 s without input
    XResetScreenSaver(dpy);
    XSync(dpy, False);
    PowerAssertionsLinux::Options o;
    o.busAddress = "unix:path=/nonexistent";  // only the display here
    o.displayName = xvfb.display();
    power = std::make_shared<PowerAssertionsLinux>(o);
  }
  void TearDown() override {
    if (info) XFree(info);
    if (dpy) XCloseDisplay(dpy);
  }
  XScreenSaverInfo query() {
    XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info);
    return *info;
  }
  bool saverOn() { return query().state == ScreenSaverOn; }

  test::XvfbServer xvfb{320, 240};
  Display* dpy = nullptr;
  XScreenSaverInfo* info = nullptr;
  std::shared_ptr<PowerAssertions> power;
};

TEST_F(KeepAwakeScreenSaverTest, TheSaverStaysOffWhileTheDisplayIsHeldAndStartsAfterRelease) {
  KeepAwake awake(power);
  ASSERT_TRUE(awake.holdDisplayAwake(true));
  EXPECT_TRUE(awake.displayHeld());
  // Well past the saver's time-out without input, it is still off.
  ASSERT_TRUE(eventually([&] { return query().idle >= 2500 || saverOn(); }));
  EXPECT_FALSE(saverOn());
  EXPECT_TRUE(awake.holdDisplayAwake(false));
  EXPECT_TRUE(eventually([&] { return saverOn(); }));
}

TEST_F(KeepAwakeScreenSaverTest, WakingTheDisplayTurnsAnActiveSaverOff) {
  ASSERT_TRUE(eventually([&] { return saverOn(); }));
  KeepAwake(power).wakeDisplay();
  EXPECT_FALSE(saverOn());
}

TEST(KeepAwakeNoDisplay, WithoutAnXDisplayTheDisplayHoldFails) {
  PowerAssertionsLinux::Options o;
  o.busAddress = "unix:path=/nonexistent";
  o.displayName = ":";
  KeepAwake awake(std::make_shared<PowerAssertionsLinux>(o));
  EXPECT_FALSE(awake.holdDisplayAwake(true));
  EXPECT_FALSE(awake.holdSystemAwake(true));
  awake.wakeDisplay();  // nothing to wake, nothing breaks
}

}  // namespace

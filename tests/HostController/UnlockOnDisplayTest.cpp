// Lock-screen unlock for real: the password typed through XTest into a
// locker that holds the keyboard of a private X server, and the lock state
// read from a mock logind that the locker clears on the right password.
#include <unistd.h>

#include <gtest/gtest.h>

#include "HostController/StepViewer.h"
#include "TessalyCore/HostController/LockScreenControl.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyLinux/EventPosterX11.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/LogindMock.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XTestLocker.h"
#include "TestSupport/XvfbServer.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

// The host as the screen lock sees it: the viewer's current session, unlock
// allowed, and an injector over the private X server.
class XRoad final : public LockScreenControl::Road {
 public:
  XRoad(VirtualDispatcher& dispatcher, StepViewer& viewer, std::shared_ptr<EventPoster> poster)
      : viewer_(viewer),
        injector_(std::make_shared<InputInjector>(
            dispatcher, std::move(poster), [] { return Rect{0, 0, 64, 64}; }, [] { return std::vector<Rect>{}; })) {}
  ViewerSession& current() override { return viewer_.current(); }
  bool unlockAllowed() override { return true; }
  std::shared_ptr<InputInjector> typingInjector() override { return injector_; }

 private:
  StepViewer& viewer_;
  std::shared_ptr<InputInjector> injector_;
};

class UnlockOnDisplay : public testing::Test {
 protected:
  static constexpr const char* password = "Mixed Case!?#Пароль";

  void SetUp() override {
    usedSecret(password);
    if (!server.ok()) TESSALY_SKIP_WITHOUT("no private X server: " + server.error());
    if (auto why = LogindMock::unavailable()) TESSALY_SKIP_WITHOUT(*why);
    ASSERT_FALSE(bus.address().empty());
    logind = std::make_unique<LogindMock>(bus);
    ASSERT_TRUE(logind->running());
    path = logind->addSession("c7", uid, "tester", true);
    logind->setLockedHint(path, true);
    LoginSessionLogind::Options options;
    options.busAddress = bus.address();
    options.uid = uid;
    options.timeout = 20s;

    std::shared_ptr<EventPoster> poster = EventPosterX11::open(server.display());
    ASSERT_TRUE(poster);
    road = std::make_shared<XRoad>(dispatcher, viewer, poster);
    lock = LockScreenControl::make(dispatcher, std::make_shared<LoginSessionLogind>(options), nullptr, road);
    locker = std::make_unique<XTestLocker>(server.display(), password, [this] { logind->setLockedHint(path, false); });
    ASSERT_TRUE(locker->ok());
  }

  // Runs the attempt up to its Return, waits until the locker has read it,
  // then lets the attempt watch the lock state to its answer.
  std::vector<std::string> attempt(const std::string& text, size_t returns) {
    lock->handleUnlock(text);
    dispatcher.advance(800ms + UnicodeText::characterCount(text) * 12ms + 80ms + 1ms);
    auto entered = locker->waitForReturns(returns, 20s);
    while (viewer.sent("unlock-result").size() < returns && dispatcher.elapsed() < 10min) dispatcher.advance(100ms);
    return entered;
  }

  const uid_t uid = 4343;
  VirtualDispatcher dispatcher;
  LogCapture log;
  StepViewer viewer{dispatcher};
  XvfbServer server;
  PrivateBus bus;
  std::unique_ptr<LogindMock> logind;
  std::string path;
  std::unique_ptr<XTestLocker> locker;
  std::shared_ptr<XRoad> road;
  std::shared_ptr<LockScreenControl> lock;
};

TEST_F(UnlockOnDisplay, AWrongPasswordFailsAndTheRightOneUnlocks) {
  auto entered = attempt("mixed case!?#пароль", 1);
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_EQ(entered[0], "mixed case!?#пароль");
  auto answers = viewer.sent("unlock-result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["reason"], "failed");

  entered = attempt(password, 2);
  ASSERT_EQ(entered.size(), 2u);
  EXPECT_EQ(entered[1], password);
  auto types = viewer.types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "lock");
  EXPECT_EQ(viewer.sent("lock").at(0)["locked"], false);
  EXPECT_EQ(viewer.sent("unlock-result").at(1)["ok"], true);
  EXPECT_FALSE(log.contains(password));
}

}  // namespace

// Launch, the tick and the keychain items of the support application, over
// fakes in virtual time.
#include <gtest/gtest.h>

#include <QLabel>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "QtTestApp.h"
#include "SupportFakes.h"
#include "TessalySupportApp/SupportView.h"
#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalySupportApp/AskOnceKeychain.h"
#include "TestSupport/LogCapture.h"

namespace tessaly::support::test {
namespace {

using namespace std::chrono_literals;

TEST(SupportModel, MessageGroupsTheCodeAndPasswordAndFreshActionsDoNothing) {
  SupportModel model;
  EXPECT_EQ(model.message(),
            "Open this site and type these into \u201CConnect with an ID\u201D. Code:   Password: ");
  model.setSite("help.example.org");
  model.setCode("012345678");
  model.setPassword("123456");
  EXPECT_EQ(model.message(),
            "Open help.example.org and type these into \u201CConnect with an ID\u201D. Code: 012 345 678  "
            "Password: 123 456");
  model.actions().answer(true);
  model.actions().copy("x");
  model.actions().stop();
}

TEST(SupportModel, AnnouncesEveryWriteAfterTheFieldHoldsIt) {
  SupportModel model;
  std::vector<bool> seen;
  model.observe([&] { seen.push_back(model.connected()); });
  model.setConnected(true);
  model.setConnected(true);  // unchanged values are announced too
  model.setConnected(false);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
}

// The store as the desktop's keyring answers it: every call counted, and
// whether one came on the main queue.
class WatchedKeychain final : public Keychain {
 public:
  WatchedKeychain(std::shared_ptr<Keychain> inner, Executor& main) : inner_(std::move(inner)), main_(main) {}
  Lookup copy(const std::string& s, const std::string& a) override { return note("copy"), inner_->copy(s, a); }
  KeychainStatus update(const std::string& s, const std::string& a, const Bytes& d) override {
    return note("update"), inner_->update(s, a, d);
  }
  KeychainStatus add(const std::string& s, const std::string& a, const Bytes& d) override {
    return note("add"), inner_->add(s, a, d);
  }
  KeychainStatus remove(const std::string& s, const std::string& a) override {
    return note("remove"), inner_->remove(s, a);
  }
  std::vector<std::string> calls;
  bool onMain = false;

 private:
  void note(const char* call) {
    calls.push_back(call);
    onMain = onMain || main_.isCurrent();
  }
  std::shared_ptr<Keychain> inner_;
  Executor& main_;
};

// The window is up before the store is asked (the store may prompt), and no
// call of the store waits on the main queue.
TEST(SupportLaunch, TheWindowShowsBeforeTheStoreIsAskedAndTheStoreNeverRunsOnTheMainQueue) {
  SupportRig rig;
  auto watched = std::make_shared<WatchedKeychain>(rig.keychain, rig.dispatcher.main());
  rig.store = watched;
  rig.make()->launch();
  EXPECT_EQ(rig.window->presented, 1);
  EXPECT_TRUE(watched->calls.empty());
  rig.dispatcher.runUntilIdle();
  EXPECT_FALSE(watched->calls.empty());
  EXPECT_EQ(rig.app->model().code(), *rig.item("code"));
  EXPECT_TRUE(rig.app->model().codeKept());
  ASSERT_TRUE(rig.host);
  rig.host->password = TempPassword("654321", Date::now(rig.dispatcher.wallClock()), true);
  rig.host->onPasswordChanged();
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(*rig.item("password"), "654321");
  EXPECT_FALSE(watched->onMain);
}

// A desktop without an unlocked keyring: the store is asked until it first
// refuses, so at most one prompt (an add) reaches the person; the window
// says the code is not kept, and the log says why, once.
TEST(SupportLaunch, AStoreThatRefusesIsAskedOnceAndTheWindowSaysTheCodeIsNotKept) {
  struct Case {
    const char* name;
    std::optional<KeychainStatus> outage;
    std::optional<KeychainStatus> addsFail;
    size_t calls;  // made before the store was closed
  };
  const std::vector<Case> cases = {
      {"no secret service", KeychainStatus::notAvailable, std::nullopt, 1},
      {"locked keyring", KeychainStatus::locked, std::nullopt, 1},
      {"new keyring prompt dismissed", std::nullopt, KeychainStatus::notAvailable, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessaly::test::LogCapture log;
    SupportRig rig;
    if (c.outage) rig.keychain->setOutage(c.outage);
    if (c.addsFail) rig.keychain->failAdds(c.addsFail);
    auto watched = std::make_shared<WatchedKeychain>(rig.keychain, rig.dispatcher.main());
    rig.store = std::make_shared<AskOnceKeychain>(watched);
    auto app = rig.launch();
    EXPECT_EQ(watched->calls.size(), c.calls);
    EXPECT_LE(std::count(watched->calls.begin(), watched->calls.end(), "add"), 1);
    EXPECT_FALSE(app->model().codeKept());
    EXPECT_EQ(app->model().code().size(), 9u);
    ASSERT_TRUE(rig.host);
    EXPECT_EQ(rig.host->starts, 1);
    // Nothing later asks again: a new password, ticks.
    app->model().actions().newPassword();
    rig.host->password = TempPassword("654321", Date::now(rig.dispatcher.wallClock()), true);
    rig.host->onPasswordChanged();
    rig.dispatcher.advance(std::chrono::seconds(3));
    EXPECT_EQ(watched->calls.size(), c.calls);
    int reasons = 0;
    for (const auto& e : log.entries()) reasons += e.line.rfind("secret store: ", 0) == 0;
    EXPECT_EQ(reasons, 1);
  }
}

// A store whose every call waits, as on a prompt nobody answers, until it
// is cancelled.
class PromptingKeychain final : public Keychain {
 public:
  Lookup copy(const std::string&, const std::string&) override { return {wait(), {}}; }
  KeychainStatus update(const std::string&, const std::string&, const Bytes&) override { return wait(); }
  KeychainStatus add(const std::string&, const std::string&, const Bytes&) override { return wait(); }
  KeychainStatus remove(const std::string&, const std::string&) override { return wait(); }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  void waitForCall() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  KeychainStatus wait() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return cancelled_; });
    return KeychainStatus::notAvailable;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool cancelled_ = false;
};

// Quitting cancels the store: the call in flight ends, the call queued
// behind it answers without asking, and neither counts as the store's
// refusal (nothing is logged as one).
TEST(SupportLaunch, ACancelledStoreEndsItsCallInFlightAndAsksNothingMore) {
  tessaly::test::LogCapture log;
  auto prompting = std::make_shared<PromptingKeychain>();
  AskOnceKeychain keychain(prompting);
  KeychainStatus first = KeychainStatus::success, second = KeychainStatus::success;
  std::thread inFlight([&] { first = keychain.add("s", "code", Bytes{1}); });
  prompting->waitForCall();
  std::thread queued([&] { second = keychain.copy("s", "password").status; });
  keychain.cancel();
  inFlight.join();
  queued.join();
  EXPECT_EQ(first, KeychainStatus::notAvailable);
  EXPECT_EQ(second, KeychainStatus::notAvailable);
  EXPECT_EQ(keychain.update("s", "code", Bytes{2}), KeychainStatus::notAvailable);
  EXPECT_EQ(prompting->calls(), 1);
  EXPECT_FALSE(keychain.refusal());
  EXPECT_FALSE(log.contains("secret store: "));
}

// What launch does with the settings file and the two stored items.
TEST(SupportLaunch, SettingsAndStoredItems) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;
    std::optional<std::string> code;
    std::optional<std::string> password;
    bool codeKept;
    bool passwordKept;
    bool hostBuilt;
  };
  const std::string notUTF8("12\xff" "456", 6);
  const std::vector<Case> cases = {
      {"first launch", validSettings(), std::nullopt, std::nullopt, false, false, true},
      {"both items valid", validSettings(), "012345678", "123 456", true, true, true},
      {"code not starting with 0", validSettings(), "123456789", "123456", false, true, true},
      {"password not six digits", validSettings(), "012345678", "12345", true, false, true},
      {"password not UTF-8", validSettings(), "012345678", notUTF8, true, false, true},
      {"no settings file", std::nullopt, "012345678", "123456", true, true, false},
      {"settings not JSON", std::string("{not json"), "012345678", "123456", true, true, false},
      {"settings refused (http to another host)",
       std::string(R"({"apiKey": "k", "databaseURL": "http://db.example.org/"})"), "012345678", "123456", true, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupportRig rig;
    rig.platform->settings = c.settings;
    if (c.code) rig.putItem("code", *c.code);
    if (c.password) rig.putItem("password", *c.password);
    auto app = rig.launch();
    auto& model = app->model();

    ASSERT_TRUE(rig.item("code"));
    EXPECT_TRUE(DeviceIdentity::isSupportCode(*rig.item("code")));
    EXPECT_EQ(model.code(), *rig.item("code"));
    if (c.codeKept) {
      EXPECT_EQ(model.code(), *c.code);
    }

    ASSERT_TRUE(rig.item("password"));
    EXPECT_TRUE(TempPassword::normalize(*rig.item("password")));
    EXPECT_EQ(rig.window->presented, 1);
    if (!c.hostBuilt) {
      EXPECT_EQ(model.problem(), std::optional<std::string>(SupportApp::missingSettingsText));
      EXPECT_FALSE(app->host());
      EXPECT_EQ(model.password(), "");
      EXPECT_EQ(model.site(), "this site");
      // Nothing ticks without a host: the permission flags keep their launch values.
      rig.platform->trusted = false;
      rig.dispatcher.advance(5s);
      EXPECT_TRUE(model.accessibilityAllowed());
      model.actions().newPassword();
      model.actions().stop();
      if (c.passwordKept) {
        EXPECT_EQ(*rig.item("password"), *c.password);
      }
      continue;
    }
    ASSERT_EQ(rig.hostPasswords.size(), 1u);
    // A stored password goes to the host exactly as read.
    if (c.passwordKept) {
      EXPECT_EQ(rig.hostPasswords[0], *c.password);
    }
    EXPECT_EQ(model.site(), "help.example.org");
    EXPECT_EQ(model.password(), rig.host->password.value);
    EXPECT_EQ(*rig.item("password"), rig.host->password.value);
    EXPECT_FALSE(model.problem());
    EXPECT_EQ(rig.host->starts, 1);  // both permissions allowed at launch
  }
}

// Without a site of its own, the supporter goes to the viewer page whose
// address the run command prints; the window and the message say so.
TEST(SupportLaunch, SettingsWithoutDomainNameTheViewerPage) {
  SupportRig rig;
  rig.platform->settings = validSettings(false);
  auto& model = rig.launch()->model();
  EXPECT_EQ(model.site(), "the viewer page");
  EXPECT_EQ(model.message().rfind("Open the viewer page and type these into \u201CConnect with an ID\u201D. Code: ", 0),
            0u)
      << model.message();
  qtTestApp();
  SupportView view(model);
  QWidget* card = nullptr;  // the one shown; those it replaced are hidden until deleted
  for (QWidget* w : view.findChildren<QWidget*>("readyCard"))
    if (!w->isHidden()) card = w;
  ASSERT_TRUE(card);
  bool told = false;
  for (QLabel* label : card->findChildren<QLabel*>())
    told = told || label->text().startsWith("They open the viewer page and type them into \u201CConnect with an ID\u201D.");
  EXPECT_TRUE(told);
}

TEST(SupportLaunch, TickStartsTheHostOnceWhenBothPermissionsAllowIt) {
  // Input control allowed later: the host starts at the next tick.
  {
    SupportRig rig;
    rig.platform->trusted = false;
    auto app = rig.launch();
    EXPECT_EQ(rig.host->starts, 0);
    EXPECT_FALSE(app->model().accessibilityAllowed());
    rig.platform->trusted = true;
    rig.dispatcher.advance(1s);
    EXPECT_TRUE(app->model().accessibilityAllowed());
    EXPECT_EQ(rig.host->starts, 1);
    EXPECT_EQ(rig.platform->systemAwake, 1);
    rig.dispatcher.advance(10s);
    EXPECT_EQ(rig.host->starts, 1);
  }
  // Screen capture allowed only after launch: reopen needed, never started.
  {
    SupportRig rig;
    rig.platform->screen = false;
    auto app = rig.launch();
    EXPECT_FALSE(app->model().needsReopen());
    rig.platform->screen = true;
    rig.dispatcher.advance(1s);
    EXPECT_TRUE(app->model().needsReopen());
    rig.dispatcher.advance(10s);
    EXPECT_EQ(rig.host->starts, 0);
  }
  // Screen capture withdrawn after the start: no reopen, no second start, no stop.
  {
    SupportRig rig;
    auto app = rig.launch();
    EXPECT_EQ(rig.host->starts, 1);
    rig.platform->screen = false;
    rig.dispatcher.advance(1s);
    EXPECT_FALSE(app->model().screenAllowed());
    EXPECT_FALSE(app->model().needsReopen());
    rig.platform->screen = true;
    rig.dispatcher.advance(1s);
    EXPECT_EQ(rig.host->starts, 1);
  }
}

TEST(SupportLaunch, TickFollowsTheFramesWhileConnectedAndRefreshesThePasswordOtherwise) {
  SupportRig rig;
  auto app = rig.launch();
  rig.host->onStatus(HostState::of(HostState::Kind::active));
  rig.dispatcher.runUntilIdle();
  rig.host->frames = 42;
  std::string before = app->model().password();
  rig.host->password.value = "654321";  // not taken while connected
  rig.dispatcher.advance(1s);
  EXPECT_EQ(app->model().frames(), 42);
  EXPECT_EQ(app->model().password(), before);

  rig.host->onStatus(HostState::of(HostState::Kind::waiting));
  rig.dispatcher.advance(1s);
  EXPECT_EQ(app->model().frames(), 0);
  EXPECT_EQ(app->model().password(), "654321");
  EXPECT_EQ(*rig.item("password"), "654321");
}

TEST(SupportLaunch, LockOutTextCountsWholeMinutesUp) {
  struct Case {
    std::optional<double> left;
    std::optional<std::string> text;
  };
  auto minutes = [](int n) {
    return "Too many wrong passwords. Locked for " + std::to_string(n) + " more minutes, or press New password.";
  };
  const std::vector<Case> cases = {
      {899.5, minutes(15)}, {60, minutes(2)}, {30, minutes(1)}, {0, std::nullopt}, {-5, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SupportRig rig;
    auto app = rig.launch();
    Date now = Date::now(rig.dispatcher.wallClock());
    rig.host->password.lockedUntil = c.left ? std::optional<Date>(now + *c.left) : std::nullopt;
    app->refreshPassword();
    EXPECT_EQ(app->model().passwordProblem(), c.text) << (c.left ? *c.left : -1);
  }
}

TEST(SupportLaunch, HostCallbacksHopToTheMainQueue) {
  SupportRig rig;
  auto app = rig.launch();
  rig.host->password.value = "111222";
  rig.host->onPasswordChanged();
  EXPECT_NE(app->model().password(), "111222");  // not inline
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(app->model().password(), "111222");
  EXPECT_EQ(*rig.item("password"), "111222");
}

TEST(SupportLaunch, AllowScreenOpensNoPaneWhenAlreadyAllowed) {
  SupportRig rig;
  auto app = rig.launch();
  app->model().actions().allowScreen();
  rig.dispatcher.advance(2s);
  EXPECT_EQ(rig.platform->contentQueries, 1);
  EXPECT_TRUE(rig.platform->opened.empty());

  rig.platform->screen = false;
  app->model().actions().allowScreen();
  rig.dispatcher.advance(1400ms);
  EXPECT_TRUE(rig.platform->opened.empty());
  rig.dispatcher.advance(100ms);
  EXPECT_EQ(rig.platform->opened, std::vector<std::string>{"Privacy_ScreenCapture"});

  app->model().actions().allowAccessibility();
  EXPECT_EQ(rig.platform->trustRequests, 1);
  EXPECT_EQ(rig.platform->opened.back(), "Privacy_Accessibility");
}

TEST(SupportLaunch, StoreReplacesAnItemWhoseUpdateFailsAndReadsOnlyUTF8) {
  auto keychain = std::make_shared<tessaly::test::FakeKeychain>();
  SupportStore store(keychain);
  EXPECT_FALSE(store.read("code"));
  store.write("012345678", "code");
  EXPECT_EQ(store.read("code"), std::optional<std::string>("012345678"));
  store.write("098765432", "code");
  EXPECT_EQ(store.read("code"), std::optional<std::string>("098765432"));
  EXPECT_EQ(keychain->itemCount(SupportStore::service, "code"), 1u);
  keychain->setOutage(KeychainStatus::locked);
  EXPECT_FALSE(store.read("code"));
  store.write("111111111", "code");  // silent
  keychain->setOutage(std::nullopt);
  EXPECT_EQ(store.read("code"), std::optional<std::string>("098765432"));
}

}  // namespace
}  // namespace tessaly::support::test

// The support window's view: which card shows for which model, its texts,
// its disabled controls and what each button hands to the actions.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "QtTestApp.h"
#include "TessalySupportApp/SupportView.h"

namespace tessaly::support::test {
namespace {

const char* cards[] = {"problemCard", "askCard", "connectedCard", "permissionsCard", "readyCard"};

struct ViewRig {
  QApplication& app = qtTestApp();
  SupportModel model;
  std::vector<std::string> calls;
  std::unique_ptr<SupportView> view;

  ViewRig() {
    SupportActions actions;
    actions.allowScreen = [this] { calls.push_back("allowScreen"); };
    actions.allowAccessibility = [this] { calls.push_back("allowAccessibility"); };
    actions.reopen = [this] { calls.push_back("reopen"); };
    actions.newPassword = [this] { calls.push_back("newPassword"); };
    actions.answer = [this](bool allow) { calls.push_back(allow ? "answer(true)" : "answer(false)"); };
    actions.stop = [this] { calls.push_back("stop"); };
    actions.copy = [this](const std::string& text) { calls.push_back("copy(" + text + ")"); };
    actions.diagnostics = [this] { calls.push_back("diagnostics"); };
    model.setActions(actions);
    model.setCode("012345678");
    model.setPassword("123456");
    model.setSite("help.example.org");
    model.setScreenAllowed(true);
    model.setAccessibilityAllowed(true);
    view = std::make_unique<SupportView>(model);
    view->show();
    QApplication::processEvents();
  }

  // The one card that shows.
  std::string card() {
    QApplication::processEvents();
    std::string shown;
    for (const char* name : cards) {
      for (QWidget* w : view->findChildren<QWidget*>(name)) {
        if (w->isVisible()) {
          EXPECT_TRUE(shown.empty()) << "two cards: " << shown << " and " << name;
          shown = name;
        }
      }
    }
    return shown;
  }

  QWidget* shownCard() {
    for (const char* name : cards)
      for (QWidget* w : view->findChildren<QWidget*>(name))
        if (w->isVisible()) return w;
    return nullptr;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    QWidget* c = shownCard();
    if (!c) return out;
    for (QLabel* label : c->findChildren<QLabel*>())
      if (!label->text().isEmpty()) out.push_back(label->text().toStdString());
    return out;
  }

  bool hasText(const std::string& text) {
    auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  QPushButton* button(const QString& title, QWidget* within = nullptr) {
    QWidget* root = within ? within : shownCard();
    if (!root) return nullptr;
    for (QPushButton* b : root->findChildren<QPushButton*>())
      if (b->text() == title && b->isVisible()) return b;
    return nullptr;
  }

  QWidget* box(const QString& label) { return shownCard()->findChild<QWidget*>("box:" + label); }

  void click(QPushButton* b) {
    ASSERT_TRUE(b);
    QTest::mouseClick(b, Qt::LeftButton);
    QApplication::processEvents();
  }

  void screenshot(const std::string& name) {
    std::filesystem::path folder = std::filesystem::path(TESSALY_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    QApplication::processEvents();
    view->grab().save(QString::fromStdString((folder / ("support-" + name + ".png")).string()));
  }
};

TEST(SupportView, CardFollowsTheModel) {
  struct Case {
    const char* name;
    std::function<void(SupportModel&)> set;
    const char* card;
  };
  const std::vector<Case> cases = {
      {"ready", [](SupportModel&) {}, "readyCard"},
      {"problem over asking and connected",
       [](SupportModel& m) {
         m.setAsking(true);
         m.setConnected(true);
         m.setProblem("No way.");
       },
       "problemCard"},
      {"asking over connected",
       [](SupportModel& m) {
         m.setConnected(true);
         m.setAsking(true);
       },
       "askCard"},
      {"connected", [](SupportModel& m) { m.setConnected(true); }, "connectedCard"},
      {"screen missing", [](SupportModel& m) { m.setScreenAllowed(false); }, "permissionsCard"},
      {"input missing", [](SupportModel& m) { m.setAccessibilityAllowed(false); }, "permissionsCard"},
      {"reopen needed", [](SupportModel& m) { m.setNeedsReopen(true); }, "permissionsCard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRig rig;
    c.set(rig.model);
    EXPECT_EQ(rig.card(), c.card);
  }
}

TEST(SupportView, FooterFollowsConnectedEvenUnderAProblem) {
  ViewRig rig;
  auto* footer = rig.view->findChild<QLabel*>("footer");
  EXPECT_EQ(footer->text().toStdString(),
            "Closing this window ends everything. Nothing is installed. Only your code and password are remembered, "
            "for next time.");
  rig.model.setHasTray(true);
  rig.model.setProblem("Broken.");
  rig.model.setConnected(true);
  EXPECT_EQ(rig.card(), "problemCard");
  EXPECT_EQ(footer->text().toStdString(),
            "You can close this window: they stay connected until you press Stop, and the tray shows it in red. "
            "Nothing is installed.");
  rig.click(rig.view->findChild<QPushButton*>("diagnostics"));
  EXPECT_EQ(rig.calls, std::vector<std::string>{"diagnostics"});
}

// Many desktops have no tray: there the connected footer promises none.
TEST(SupportView, ConnectedFooterPromisesATrayOnlyWhereThereIsOne) {
  for (bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    ViewRig rig;
    rig.model.setHasTray(tray);
    rig.model.setConnected(true);
    std::string footer = rig.view->findChild<QLabel*>("footer")->text().toStdString();
    EXPECT_EQ(footer.find("tray") != std::string::npos, tray) << footer;
    if (!tray) {
      EXPECT_EQ(footer,
                "You can close this window: it stays among your open windows, and they stay connected until you "
                "press Stop. Nothing is installed.");
    }
  }
}

TEST(SupportView, ReadyCardShowsGroupedValuesAndCopiesRawOnes) {
  ViewRig rig;
  EXPECT_EQ(rig.card(), "readyCard");
  EXPECT_TRUE(rig.hasText("Give these to the person helping you"));
  EXPECT_TRUE(rig.hasText("They open help.example.org and type them into \u201CConnect with an ID\u201D. Your code "
                          "stays the same. The password stays until you press the refresh arrow next to it."));
  EXPECT_TRUE(rig.hasText("012 345 678"));
  EXPECT_TRUE(rig.hasText("123 456"));
  EXPECT_TRUE(rig.hasText("YOUR CODE"));
  EXPECT_TRUE(rig.hasText("Waiting for them\u2026"));
  rig.click(rig.button("Copy", rig.box("Your code")));
  rig.click(rig.button("Copy", rig.box("Password")));
  rig.click(rig.shownCard()->findChild<QPushButton*>("refresh"));
  rig.click(rig.button("Copy message"));
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"copy(012345678)", "copy(123456)", "newPassword",
                                                 "copy(" + rig.model.message() + ")"}));
  rig.screenshot("ready");
}

// Without a secret store the code is new at every start: the two texts
// that promise otherwise say so instead, in the same places.
TEST(SupportView, TextsSayTheCodeIsNewWhenNothingKeepsIt) {
  ViewRig rig;
  rig.model.setCodeKept(false);
  EXPECT_EQ(rig.card(), "readyCard");
  EXPECT_TRUE(rig.hasText("They open help.example.org and type them into \u201CConnect with an ID\u201D. Your code "
                          "is new each time this helper starts. The password stays until you press the refresh "
                          "arrow next to it."));
  EXPECT_EQ(rig.view->findChild<QLabel*>("footer")->text().toStdString(),
            "Closing this window ends everything. Nothing is installed. Nothing is remembered: your code and "
            "password will be new next time.");
  rig.screenshot("ready-not-kept");
}

// At the first start on a desktop whose keyring has no default keyring the
// store waits for the person to answer its prompt: until it answers there
// is no code, and the card says where it comes from instead of promising it
// stays or that someone is awaited.
TEST(SupportView, WhileTheStoreIsAskedTheCardSaysTheCodeComesOnceTheKeyringAnswers) {
  ViewRig rig;
  rig.model.setCode("");
  rig.model.setPassword("");
  ASSERT_EQ(rig.card(), "readyCard");
  EXPECT_TRUE(rig.hasText("Your code comes once your keyring answers. If your desktop asks for a keyring password, "
                          "answer it first."));
  EXPECT_TRUE(rig.hasText("They open help.example.org and type them into \u201CConnect with an ID\u201D. The "
                          "password stays until you press the refresh arrow next to it."));
  EXPECT_FALSE(rig.hasText("Waiting for them\u2026"));
  const QString hidden("\u00B7 \u00B7 \u00B7  \u00B7 \u00B7 \u00B7");
  for (const QString box : {"Your code", "Password"})
    EXPECT_EQ(rig.box(box)->findChild<QLabel*>("value")->text(), hidden) << box.toStdString();
  EXPECT_FALSE(rig.button("Copy", rig.box("Your code"))->isEnabled());
  EXPECT_FALSE(rig.button("Copy", rig.box("Password"))->isEnabled());
  EXPECT_FALSE(rig.button("Copy message")->isEnabled());
  rig.screenshot("store-asked");

  // The store answered: the usual texts.
  rig.model.setCode("012345678");
  rig.model.setPassword("123456");
  EXPECT_TRUE(rig.hasText("Waiting for them\u2026"));
  EXPECT_TRUE(rig.hasText("012 345 678"));
  EXPECT_TRUE(rig.button("Copy message")->isEnabled());
}

TEST(SupportView, LockedPasswordIsDimmedAndCannotBeCopied) {
  ViewRig rig;
  const std::string locked = "Too many wrong passwords. Locked for 15 more minutes, or press New password.";
  rig.model.setPasswordProblem(locked);
  EXPECT_TRUE(rig.hasText("\u00B7 \u00B7 \u00B7  \u00B7 \u00B7 \u00B7"));
  EXPECT_FALSE(rig.hasText("123 456"));
  EXPECT_TRUE(rig.hasText(locked));
  EXPECT_FALSE(rig.hasText("Waiting for them\u2026"));
  EXPECT_FALSE(rig.button("Copy", rig.box("Password"))->isEnabled());
  EXPECT_FALSE(rig.button("Copy message")->isEnabled());
  EXPECT_TRUE(rig.button("Copy", rig.box("Your code"))->isEnabled());
  auto* refresh = rig.shownCard()->findChild<QPushButton*>("refresh");
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_EQ(refresh->toolTip().toStdString(), "Make a new password");
  auto* value = rig.box("Password")->findChild<QLabel*>("value");
  EXPECT_TRUE(value->graphicsEffect());
}

TEST(SupportView, PermissionsCardRows) {
  struct Case {
    const char* name;
    bool screen, input, reopen;
    std::vector<std::string> buttons;  // "Allow…" clicks, in order, then reopen
    bool hint;
  };
  const std::vector<Case> cases = {
      {"both missing", false, false, false, {"allowScreen", "allowAccessibility"}, true},
      {"input missing", true, false, false, {"allowAccessibility"}, false},
      {"reopen needed", true, true, true, {"reopen"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRig rig;
    rig.model.setScreenHint("Sign in to a session this helper can show.");
    rig.model.setScreenAllowed(c.screen);
    rig.model.setAccessibilityAllowed(c.input);
    rig.model.setNeedsReopen(c.reopen);
    ASSERT_EQ(rig.card(), "permissionsCard");
    EXPECT_TRUE(rig.hasText("Two permissions first"));
    EXPECT_EQ(rig.shownCard()->findChild<QLabel*>("screenHint") != nullptr, c.hint);
    EXPECT_EQ(rig.shownCard()->findChild<QLabel*>("reopenText") != nullptr, c.reopen);
    auto* screenRow = rig.shownCard()->findChild<QWidget*>("permission:Show your screen");
    auto* inputRow = rig.shownCard()->findChild<QWidget*>("permission:Control the mouse and keyboard");
    ASSERT_TRUE(screenRow && inputRow);
    EXPECT_EQ(screenRow->findChild<QLabel*>("symbol:checkmark.circle.fill") != nullptr, c.screen);
    EXPECT_EQ(inputRow->findChild<QLabel*>("symbol:checkmark.circle.fill") != nullptr, c.input);
    if (auto* b = rig.button("Allow\u2026", screenRow)) rig.click(b);
    if (auto* b = rig.button("Allow\u2026", inputRow)) rig.click(b);
    if (auto* b = rig.button("Reopen the helper")) rig.click(b);
    EXPECT_EQ(rig.calls, c.buttons);
    if (c.name == std::string("both missing")) rig.screenshot("permissions");
  }
}

TEST(SupportView, ConsentAndConnectedCards) {
  ViewRig rig;
  rig.model.setAsking(true);
  EXPECT_TRUE(rig.hasText("Someone wants to connect"));
  rig.screenshot("consent");
  rig.click(rig.button("Don't allow"));
  rig.click(rig.button("Allow"));
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"answer(false)", "answer(true)"}));

  rig.model.setAsking(false);
  rig.model.setConnected(true);
  EXPECT_EQ(rig.card(), "connectedCard");
  auto* frames = rig.shownCard()->findChild<QLabel*>("frames");
  EXPECT_EQ(frames->text().toStdString(),
            "No screen picture has been captured yet. Try moving a window. If this stays at 0, tell the person "
            "helping.");
  rig.model.setFrames(12);
  frames = rig.shownCard()->findChild<QLabel*>("frames");
  EXPECT_EQ(frames->text().toStdString(), "Screen pictures captured: 12");
  rig.screenshot("connected");
  rig.click(rig.button("Stop"));
  EXPECT_EQ(rig.calls.back(), "stop");

  rig.model.setProblem("This copy is missing its settings, so it cannot reach the sharing service. Download it "
                       "again from the site.");
  EXPECT_TRUE(rig.hasText("This helper cannot run"));
  rig.screenshot("problem");
}

}  // namespace
}  // namespace tessaly::support::test

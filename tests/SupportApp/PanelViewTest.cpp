// The floating session panel's view and window: what shows for each model,
// every control's texts and what it does, the running time in virtual time,
// and the window's shape and coordinates.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "QtTestApp.h"
#include "TessalyCore/Features/SessionPanel.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalySupportApp/FloatingPanel.h"
#include "TessalySupportApp/IconButton.h"
#include "TessalySupportApp/PanelView.h"
#include "TessalySupportApp/QtPanelDesktop.h"
#include "TessalySupportApp/Symbols.h"

namespace tessaly::support::test {
namespace {

using namespace std::chrono_literals;
using State = SessionPanel::State;

State controlled(int64_t watchers = 0, std::vector<std::string> names = {}) {
  return {true, std::nullopt, false, watchers, true, "computer", "", std::move(names)};
}
State watchedOnly(int64_t watchers) { return {false, std::nullopt, false, watchers, true, "computer", "", {}}; }

struct ViewRig {
  QApplication& app = qtTestApp();
  VirtualDispatcher dispatcher;
  std::shared_ptr<PanelModel> model = std::make_shared<PanelModel>(dispatcher.main());
  std::vector<std::string> calls;
  std::unique_ptr<FloatingPanel> panel;
  PanelView* view = nullptr;

  explicit ViewRig(bool sendAction = false, bool openAction = true) {
    PanelActions actions;
    actions.disconnect = [this] { calls.push_back("disconnect"); };
    if (sendAction) actions.send = [this](const std::string& text) { calls.push_back("send(" + text + ")"); };
    if (openAction) actions.open = [this] { calls.push_back("open"); };
    actions.resized = [this] { calls.push_back("resized"); };
    actions.focusText = [this] { calls.push_back("focusText"); };
    model->setActions(actions);
    panel = std::make_unique<FloatingPanel>(model);
    view = panel->view();
  }

  void show() {
    panel->show();
    QApplication::processEvents();
  }
  // Runs the main queue and hands back what was called meanwhile.
  std::vector<std::string> run() {
    dispatcher.runUntilIdle();
    QApplication::processEvents();
    return std::exchange(calls, {});
  }

  // The one widget of that name that shows.
  template <typename T = QWidget>
  T* find(const QString& name) {
    T* found = nullptr;
    for (T* w : view->findChildren<T*>(name)) {
      if (!w->isVisibleTo(view)) continue;
      EXPECT_EQ(found, nullptr) << "two of " << name.toStdString();
      found = w;
    }
    return found;
  }
  std::vector<QWidget*> all(const QString& name) {
    std::vector<QWidget*> out;
    for (QWidget* w : view->findChildren<QWidget*>(name))
      if (w->isVisibleTo(view)) out.push_back(w);
    return out;
  }
  IconButton* iconButton(const QString& symbol) { return find<IconButton>("icon:" + symbol); }
  std::string text(const QString& name) {
    auto* label = find<QLabel>(name);
    return label ? label->text().toStdString() : "<none>";
  }
  static std::string accessible(QWidget* w, QAccessible::Text which) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(which).toStdString() : "<none>";
  }
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    QApplication::processEvents();
  }
};

TEST(PanelView, DrawsNothingWithoutAStateTheTabFoldedAndTheCardOtherwise) {
  ViewRig rig;
  EXPECT_EQ(rig.view->sizeHint(), QSize(0, 0));
  EXPECT_FALSE(rig.find("card") || rig.find("tab"));
  EXPECT_TRUE(rig.view->shape().isEmpty());

  rig.model->setState(controlled());
  ASSERT_TRUE(rig.find("card"));
  EXPECT_FALSE(rig.find("tab"));
  EXPECT_EQ(rig.view->sizeHint().width(), 312);
  EXPECT_EQ(rig.find("card")->width(), 300);
  EXPECT_EQ(rig.view->sizeHint().height(), rig.find("card")->height() + 12);
  EXPECT_EQ(rig.find("header")->height(), 40);
  EXPECT_EQ(rig.find("footer")->height(), 24);
  EXPECT_EQ(rig.text("title"), "Pellora");
  EXPECT_EQ(rig.text("headline"), "Your supporter can see and control this computer.");
  EXPECT_EQ(rig.text("domain"), "pellora.example");

  rig.model->setCollapsed(true);
  EXPECT_FALSE(rig.find("card"));
  ASSERT_TRUE(rig.find("tab"));
  EXPECT_EQ(rig.view->sizeHint(), QSize(28, 92));
  EXPECT_EQ(rig.find("tab")->size(), QSize(28, 92));
}

TEST(PanelView, EscapeClosesTheComposerThenFoldsThenDoesNothing) {
  ViewRig rig(true);
  rig.model->setState(controlled());
  rig.model->setComposing(true);
  rig.model->setDraft("half a sentence");
  rig.show();
  auto* field = rig.find<QLineEdit>("messageField");
  ASSERT_TRUE(field);
  QTest::keyClick(field, Qt::Key_Escape);  // from the text field, as a user types
  EXPECT_FALSE(rig.model->composing());
  EXPECT_EQ(rig.model->draft(), "");
  EXPECT_FALSE(rig.model->collapsed());
  EXPECT_TRUE(rig.find("actionRow"));

  QTest::keyClick(rig.panel.get(), Qt::Key_Escape);
  EXPECT_TRUE(rig.model->collapsed());
  QTest::keyClick(rig.panel.get(), Qt::Key_Escape);
  EXPECT_TRUE(rig.model->collapsed());
  EXPECT_FALSE(rig.model->composing());
}

TEST(PanelView, MessageButtonSaysWhyItCannotBeUsed) {
  struct Case {
    bool sendAction;
    State state;
    bool enabled;
    const char* help;
  };
  const std::vector<Case> cases = {
      {true, controlled(), true, "Send a message to the person in control"},
      {true, watchedOnly(2), false, "Nobody has control, so there is no one to message"},
      {false, controlled(), false, "Messages are not available here"},
      {false, watchedOnly(2), false, "Messages are not available here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help);
    ViewRig rig(c.sendAction);
    rig.model->setState(c.state);
    rig.show();
    auto* message = rig.iconButton("bubble.left");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->isEnabled(), c.enabled);
    EXPECT_EQ(message->toolTip().toStdString(), c.help);
    EXPECT_EQ(ViewRig::accessible(message, QAccessible::Name), "Message");
    EXPECT_EQ(ViewRig::accessible(message, QAccessible::Description), c.help);
    rig.run();
    rig.click(message);
    if (c.enabled) {
      EXPECT_TRUE(rig.model->composing());
      // The button asks for the keyboard, and so does the composer once it shows.
      EXPECT_EQ(rig.run(), (std::vector<std::string>{"focusText", "focusText", "resized"}));
      EXPECT_TRUE(rig.view->fieldFocused());
      EXPECT_EQ(rig.find<QLineEdit>("messageField")->placeholderText(), "Message to the viewer");
    } else {
      EXPECT_FALSE(rig.model->composing());
      EXPECT_TRUE(rig.run().empty());
    }
  }
}

TEST(PanelView, OpenButtonOnlyWithAnOpenAction) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    ViewRig rig(false, open);
    rig.model->setState(controlled());
    rig.show();
    auto* button = rig.iconButton("macwindow");
    ASSERT_EQ(button != nullptr, open);
    if (!open) continue;
    EXPECT_EQ(button->toolTip(), "Open Pellora");
    EXPECT_EQ(ViewRig::accessible(button, QAccessible::Name), "Open Pellora");
    rig.run();
    rig.click(button);
    EXPECT_EQ(rig.run(), std::vector<std::string>{"open"});
  }
}

TEST(PanelView, DisconnectSaysWhatItEndsAndCallsOncePerClick) {
  struct Case {
    State state;
    const char* tooltip;
  };
  for (const auto& c : {Case{controlled(), "End the session now"}, Case{watchedOnly(1), "Stop everyone watching"}}) {
    SCOPED_TRACE(c.tooltip);
    ViewRig rig;
    rig.model->setState(c.state);
    rig.show();
    auto* disconnect = rig.find<QAbstractButton>("disconnect");
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->toolTip().toStdString(), c.tooltip);
    EXPECT_EQ(ViewRig::accessible(disconnect, QAccessible::Name), "Disconnect");
    EXPECT_EQ(disconnect->height(), 28);
    rig.run();
    rig.click(disconnect);
    EXPECT_EQ(rig.run(), std::vector<std::string>{"disconnect"});
    rig.click(disconnect);
    EXPECT_EQ(rig.run(), std::vector<std::string>{"disconnect"});
  }
}

TEST(PanelView, TheListShowsSixRowsAndCountsTheRest) {
  struct Case {
    State state;
    size_t rows;
    std::string more;
  };
  const std::vector<Case> cases = {
      {controlled(7), 6, "+ 2 more"},
      {controlled(5), 6, "<none>"},
      {watchedOnly(6), 6, "<none>"},
      {watchedOnly(1), 1, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    ViewRig rig;
    rig.model->setState(c.state);
    EXPECT_EQ(rig.all("row").size(), c.rows);
    EXPECT_EQ(rig.text("more"), c.more);
  }
}

TEST(PanelView, TheListToggleShowsAndHidesTheRows) {
  ViewRig rig;
  rig.model->setState(controlled(7));
  rig.show();
  auto* toggle = rig.find<QAbstractButton>("listToggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->property("symbol").toString(), "chevron.down");
  EXPECT_EQ(toggle->toolTip(), "Hide the session list");
  EXPECT_EQ(ViewRig::accessible(toggle, QAccessible::Name), "Session list");
  EXPECT_EQ(ViewRig::accessible(toggle, QAccessible::Value), "expanded");
  int open = rig.view->sizeHint().height();

  rig.click(toggle);
  EXPECT_FALSE(rig.model->listOpen());
  toggle = rig.find<QAbstractButton>("listToggle");
  EXPECT_EQ(toggle->property("symbol").toString(), "chevron.right");
  EXPECT_EQ(toggle->toolTip(), "Show the session list");
  EXPECT_EQ(ViewRig::accessible(toggle, QAccessible::Value), "collapsed");
  EXPECT_TRUE(rig.all("row").empty());
  EXPECT_EQ(rig.text("more"), "<none>");
  EXPECT_LT(rig.view->sizeHint().height(), open);

  rig.click(toggle);
  EXPECT_TRUE(rig.model->listOpen());
  EXPECT_EQ(rig.all("row").size(), 6u);
}

TEST(PanelView, RowsAreSingleAccessibleElementsWithTheirMarks) {
  ViewRig rig;
  State guest{true, "  ", true, 2, false, "computer", "Berlin", {"Ann"}};
  rig.model->setState(guest);
  auto rows = rig.all("row");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(ViewRig::accessible(rows[0], QAccessible::Name), "Guest (ID and password), Berlin, in control");
  EXPECT_EQ(ViewRig::accessible(rows[1], QAccessible::Name), "Ann, watching");
  EXPECT_EQ(ViewRig::accessible(rows[2], QAccessible::Name), "Viewer 3, watching");
  for (QWidget* row : rows) EXPECT_EQ(QAccessible::queryAccessibleInterface(row)->childCount(), 0);
  EXPECT_EQ(rows[0]->findChild<QWidget*>("avatar")->property("content").toString(), "person.fill");
  EXPECT_EQ(rows[1]->findChild<QWidget*>("avatar")->property("content").toString(), "A");
  auto* pointer = rows[0]->findChild<QWidget*>("inControl");
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->toolTip(), "Has control of this computer");
  EXPECT_FALSE(rows[1]->findChild<QWidget*>("inControl"));

  rig.model->setState(controlled());
  rows = rig.all("row");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(ViewRig::accessible(rows[0], QAccessible::Name), "Your supporter, in control");
  EXPECT_EQ(rows[0]->findChild<QWidget*>("avatar")->property("content").toString(), "YS");
}

TEST(PanelView, LongNamesAreShortenedInTheMiddleAndDetailsWrapOnTwoLines) {
  ViewRig rig;
  std::string name = "averyveryverylongaddressthatdoesnotfitatall@an-even-longer-example-domain.org";
  std::string place = "A place whose description goes on and on, over more words than two lines of the "
                      "panel can hold, and then some more";
  rig.model->setState(State{true, name, false, 0, false, "computer", place, {}});
  auto* row = rig.all("row").front();
  auto* nameLabel = row->findChild<QLabel*>("name");
  auto* detail = row->findChild<QLabel*>("detail");
  QString shown = nameLabel->text();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_TRUE(shown.startsWith("avery"));
  EXPECT_TRUE(shown.endsWith(".org"));
  EXPECT_EQ(detail->text().count('\n'), 1);
  EXPECT_TRUE(detail->text().endsWith(QChar(0x2026)));
  EXPECT_LE(row->sizeHint().width(), 300);
  EXPECT_EQ(ViewRig::accessible(row, QAccessible::Name), name + ", " + place + ", in control");
}

TEST(PanelView, TheComposerSendsTheTrimmedDraftOnly) {
  ViewRig rig(true);
  rig.model->setState(controlled());
  rig.model->setComposing(true);
  rig.show();
  auto* field = rig.find<QLineEdit>("messageField");
  auto* send = rig.find<QPushButton>("send");
  ASSERT_TRUE(field && send);
  EXPECT_TRUE(send->isDefault());
  QTest::keyClicks(field, "   ");
  EXPECT_EQ(rig.model->draft(), "   ");
  EXPECT_FALSE(send->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(rig.model->composing());
  rig.run();

  QTest::keyClicks(field, "hello ");
  EXPECT_TRUE(send->isEnabled());
  rig.click(send);
  EXPECT_EQ(rig.run(), (std::vector<std::string>{"send(hello)", "resized"}));
  EXPECT_FALSE(rig.model->composing());
  EXPECT_EQ(rig.model->draft(), "");
  EXPECT_TRUE(rig.find("actionRow"));

  // Return in the field sends as well; Cancel drops the draft.
  rig.model->setComposing(true);
  field = rig.find<QLineEdit>("messageField");
  QTest::keyClicks(field, "again");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(rig.model->composing(), false);
  rig.model->setComposing(true);
  rig.model->setDraft("draft");
  EXPECT_EQ(rig.find<QLineEdit>("messageField")->text(), "draft");
  rig.click(rig.find<QPushButton>("cancel"));
  EXPECT_FALSE(rig.model->composing());
  EXPECT_EQ(rig.model->draft(), "");
  auto calls = rig.run();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "send(again)"), 1);
}

TEST(PanelView, TheRunningTimeTicksInTheHeaderAndTheTab) {
  ViewRig rig;
  rig.model->setState(controlled());
  EXPECT_EQ(rig.text("time"), "0:00");
  rig.dispatcher.advance(3599s);
  EXPECT_EQ(rig.text("time"), "59:59");
  rig.model->setCollapsed(true);
  auto* tab = rig.find("tab");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->toolTip(), "Connected for 59:59. Click to show the session panel.");
  EXPECT_EQ(ViewRig::accessible(tab, QAccessible::Name), "Remote session in progress, 59:59. Show the session panel.");
  rig.dispatcher.advance(1s);
  EXPECT_EQ(tab->toolTip(), "Connected for 1:00:00. Click to show the session panel.");
  EXPECT_EQ(ViewRig::accessible(tab, QAccessible::Name),
            "Remote session in progress, 1:00:00. Show the session panel.");
  rig.model->setCollapsed(false);
  EXPECT_EQ(rig.text("time"), "1:00:00");

  // A new start restarts the count; ticks follow it, not the old start.
  rig.dispatcher.advance(500ms);
  rig.model->setStartedAt(rig.dispatcher.now());
  EXPECT_EQ(rig.text("time"), "0:00");
  rig.dispatcher.advance(999ms);
  EXPECT_EQ(rig.text("time"), "0:00");
  rig.dispatcher.advance(1ms);
  EXPECT_EQ(rig.text("time"), "0:01");
}

TEST(PanelView, FoldUnfoldAndStateChangesRefitOnce) {
  ViewRig rig;
  rig.model->setState(controlled());
  EXPECT_EQ(rig.run(), std::vector<std::string>{"resized"});
  rig.model->setState(controlled());
  EXPECT_TRUE(rig.run().empty()) << "an equal state does not refit";
  rig.model->setState(controlled(1));
  EXPECT_EQ(rig.run(), std::vector<std::string>{"resized"});

  rig.show();
  auto* fold = rig.find<QAbstractButton>("fold");
  ASSERT_TRUE(fold);
  EXPECT_EQ(fold->toolTip(), "Fold the panel to a small tab");
  EXPECT_EQ(ViewRig::accessible(fold, QAccessible::Name), "Fold the session panel");
  rig.click(fold);
  EXPECT_TRUE(rig.model->collapsed());
  EXPECT_EQ(rig.run(), std::vector<std::string>{"resized"});
  rig.click(rig.find("tab"));
  EXPECT_FALSE(rig.model->collapsed());
  EXPECT_EQ(rig.run(), std::vector<std::string>{"resized"});
}

TEST(PanelView, TheTabTurnsToItsHighlightWhileFlashed) {
  ViewRig rig;
  rig.model->setState(controlled());
  rig.model->setCollapsed(true);
  rig.model->flash();
  EXPECT_TRUE(QTest::qWaitFor([&] { return rig.view->highlightProgress() == 1.0; }));
  rig.dispatcher.advance(3s);
  EXPECT_FALSE(rig.model->highlight());
  EXPECT_TRUE(QTest::qWaitFor([&] { return rig.view->highlightProgress() == 0.0; }));
}

TEST(FloatingPanel, WithoutACompositorTheWindowIsMaskedToTheCardOrTheTab) {
  ViewRig rig;
  if (!rig.panel->masked()) GTEST_SKIP() << "a compositor runs";
  rig.model->setState(controlled());
  rig.panel->setFrame({0, 0, 312, double(rig.view->sizeHint().height())});
  QRegion mask = rig.panel->mask();
  EXPECT_FALSE(mask.contains(QPoint(2, 2))) << "the margin";
  EXPECT_FALSE(mask.contains(QPoint(7, 7))) << "the card's rounded corner";
  EXPECT_TRUE(mask.contains(QPoint(20, 7)));
  EXPECT_TRUE(mask.contains(QPoint(156, 60)));

  rig.model->setCollapsed(true);
  mask = rig.panel->mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0))) << "the tab's rounded left corner";
  EXPECT_TRUE(mask.contains(QPoint(27, 0))) << "its right side is cut straight";
  EXPECT_TRUE(mask.contains(QPoint(14, 46)));
}

TEST(FloatingPanel, IsAFramelessToolThatStaysOnTopWithoutActivating) {
  ViewRig rig;
  Qt::WindowFlags flags = rig.panel->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::Tool));
  EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(rig.panel->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(rig.panel->windowTitle(), "Pellora: someone is connected");
  EXPECT_EQ(rig.panel->accessibleName(), "Pellora remote session");

  // Its own moves are not reported; the user's are, in upward coordinates.
  std::vector<UpwardRect> moves;
  rig.panel->setOnMoved([&](const UpwardRect& frame) { moves.push_back(frame); });
  rig.model->setState(controlled());
  rig.show();
  moves.clear();
  const UpwardRect own{100, 100, 312, 200};
  rig.panel->setFrame(own);
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(rig.panel->frame(), own);
  // Some window systems report it once more, later: with the frame it set.
  QApplication::processEvents();
  for (const auto& frame : moves) EXPECT_EQ(frame, own);
  rig.panel->move(50, 60);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), QtPanelDesktop::upward(QRect(50, 60, 312, 200)));
}

TEST(Symbols, KeepTheColoursOpacity) {
  qtTestApp();
  struct Case {
    QString name;
    QColor color;
    int alpha;  // at the centre
  };
  const std::vector<Case> cases = {
      {"dot", QColor(255, 0, 0), 255},
      {"dot", QColor::fromRgbF(0, 0, 0, 0.5f), 128},  // a disabled icon button's faded symbol
      {"no such symbol", QColor(255, 0, 0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString() + " " + std::to_string(c.color.alpha()));
    QImage image = Symbols::pixmap(c.name, c.color, 24).toImage();
    QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    EXPECT_NEAR(centre.alpha(), c.alpha, 2);
  }
}

TEST(QtPanelDesktop, ConvertsBetweenQtsCoordinatesAndUpwardOnes) {
  qtTestApp();
  int axis = QtPanelDesktop::axis();
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
  QRect primary = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(axis, primary.y() + primary.height());
  // The primary screen's upward frame starts at the origin.
  EXPECT_EQ(QtPanelDesktop::upward(primary), (UpwardRect{double(primary.x()), 0, double(primary.width()),
                                                         double(primary.height())}));
  struct Case {
    QRect down;
    UpwardRect up;
  };
  const std::vector<Case> cases = {
      {QRect(0, 0, 100, 50), {0, double(axis - 50), 100, 50}},
      {QRect(1900, axis - 92, 28, 92), {1900, 0, 28, 92}},
      {QRect(-300, -40, 10, 20), {-300, double(axis + 20), 10, 20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QtPanelDesktop::upward(c.down), c.up);
    EXPECT_EQ(QtPanelDesktop::screen(c.up), c.down);
  }
  // Fractions round by edges: a frame and its image cover the same pixels.
  EXPECT_EQ(QtPanelDesktop::screen({10.4, double(axis) - 70.6, 100.2, 50.2}), QRect(10, 20, 101, 51));

  QtPanelDesktop desktop;
  auto frames = desktop.visibleFrames();
  ASSERT_EQ(frames.size(), size_t(QGuiApplication::screens().size()));
  EXPECT_EQ(frames.front(), QtPanelDesktop::upward(QGuiApplication::screens().front()->availableGeometry()));
  EXPECT_EQ(desktop.mainVisibleFrame(), QtPanelDesktop::upward(QGuiApplication::primaryScreen()->availableGeometry()));
}

}  // namespace
}  // namespace tessaly::support::test

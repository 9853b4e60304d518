#include "TessalySupportApp/SupportView.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "TessalyCore/Support/DeviceIDFormat.h"
#include "TessalySupportApp/Brand.h"
#include "TessalySupportApp/Symbols.h"

namespace tessaly::support {

namespace {

const char* secondary = "#6e6e73";

QString qText(const std::string& text) { return QString::fromStdString(text); }

QLabel* text(const QString& words, int size, QFont::Weight weight = QFont::Normal, const QString& color = {}) {
  auto* label = new QLabel(words);
  QFont font = label->font();
  font.setPixelSize(size);
  font.setWeight(weight);
  label->setFont(font);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  if (!color.isEmpty()) label->setStyleSheet("color: " + color + ";");
  return label;
}

QLabel* symbol(const QString& name, const QColor& color, int size) {
  auto* label = new QLabel;
  label->setObjectName("symbol:" + name);
  label->setPixmap(Symbols::pixmap(name, color, size));
  label->setFixedSize(size, size);
  return label;
}

// A heading with its symbol, in one colour.
QWidget* heading(const QString& symbolName, const QString& words, const QColor& color) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(symbol(symbolName, color, 18));
  auto* label = text(words, 18, QFont::DemiBold, color.name());
  label->setObjectName("heading");
  layout->addWidget(label, 1);
  return row;
}

QPushButton* button(const QString& title, std::function<void()> action, bool large = false) {
  auto* b = new QPushButton(title);
  b->setCursor(Qt::PointingHandCursor);
  if (large) b->setMinimumHeight(34);
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
  return b;
}

// A filled button in `tint` with white text.
QPushButton* prominent(const QString& title, const QColor& tint, std::function<void()> action, bool large = false) {
  auto* b = button(title, std::move(action), large);
  b->setProperty("tint", tint.name());
  b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; border-radius: 6px; "
                           "padding: 5px 14px; font-weight: 600; }"
                           "QPushButton:pressed { background: %2; }"
                           "QPushButton:disabled { background: #c7c7cc; }")
                       .arg(tint.name(), tint.darker(120).name()));
  return b;
}

QWidget* frameCard(const QString& name, const std::function<void(QVBoxLayout*)>& fill) {
  auto* card = new QFrame;
  card->setObjectName(name);
  card->setStyleSheet(QString("QFrame#%1 { background: palette(base); border: 1px solid rgba(110,110,115,64); "
                              "border-radius: 14px; }")
                          .arg(name));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(14);
  layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  fill(layout);
  return card;
}

}  // namespace

SupportView::SupportView(SupportModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFixedSize(width, height);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header());

  auto* slot = new QWidget;
  cardSlot_ = new QVBoxLayout(slot);
  cardSlot_->setContentsMargins(22, 22, 22, 22);
  column->addWidget(slot);
  column->addStretch(1);

  footer_ = text({}, 11, QFont::Normal, secondary);
  footer_->setObjectName("footer");
  footer_->setAlignment(Qt::AlignHCenter);
  footer_->setContentsMargins(24, 0, 24, 4);
  column->addWidget(footer_);

  auto* diagnostics = button("Copy diagnostics", [this] { model_.actions().diagnostics(); });
  diagnostics->setObjectName("diagnostics");
  diagnostics->setFlat(true);
  diagnostics->setStyleSheet("QPushButton { color: palette(link); border: none; font-size: 11px; }");
  diagnostics->setToolTip(
      "Copies technical details about this computer and the screen capture, to send to whoever is helping you fix "
      "a problem");
  auto* diagnosticsRow = new QHBoxLayout;
  diagnosticsRow->setContentsMargins(0, 0, 0, 12);
  diagnosticsRow->addWidget(diagnostics, 0, Qt::AlignHCenter);
  column->addLayout(diagnosticsRow);

  model_.observe([this] { render(); });
  render();
}

QWidget* SupportView::header() {
  auto* bar = new QWidget;
  bar->setObjectName("header");
  bar->setAutoFillBackground(true);
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Window, Brand::blue());
  palette.setColor(QPalette::WindowText, Qt::white);
  bar->setPalette(palette);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(22, 14, 22, 14);
  row->setSpacing(10);
  row->addWidget(symbol("lifepreserver", Qt::white, 20));
  auto* title = text("Pellora Support", 17, QFont::Bold, "white");
  row->addWidget(title);
  row->addStretch(1);
  return bar;
}

void SupportView::render() {
  QWidget* next = nullptr;
  if (model_.problem()) {
    next = problemCard(*model_.problem());
  } else if (model_.asking()) {
    next = askCard();
  } else if (model_.connected()) {
    next = connectedCard();
  } else if (!model_.screenAllowed() || !model_.accessibilityAllowed() || model_.needsReopen()) {
    next = permissionsCard();
  } else {
    next = readyCard();
  }
  if (card_) {
    // A button of the old card may be the one whose click got us here.
    card_->hide();
    card_->deleteLater();
  }
  card_ = next;
  cardSlot_->addWidget(card_);
  card_->show();

  footer_->setText(model_.connected()
                       ? (model_.hasTray() ? "You can close this window: they stay connected until you press Stop, "
                                             "and the tray shows it in red. Nothing is installed."
                                           : "You can close this window: it stays among your open windows, and "
                                             "they stay connected until you press Stop. Nothing is installed.")
                       : model_.codeKept()
                       ? "Closing this window ends everything. Nothing is installed. Only your code and password are "
                         "remembered, for next time."
                       : "Closing this window ends everything. Nothing is installed. Nothing is remembered: your code "
                         "and password will be new next time.");
}

QWidget* SupportView::problemCard(const std::string& problem) {
  return frameCard("problemCard", [&](QVBoxLayout* layout) {
    layout->addWidget(heading("exclamationmark.triangle.fill", "This helper cannot run", Brand::warn()));
    layout->addWidget(text(qText(problem), 13));
  });
}

QWidget* SupportView::askCard() {
  return frameCard("askCard", [&](QVBoxLayout* layout) {
    layout->addWidget(heading("person.fill.questionmark", "Someone wants to connect", Brand::warn()));
    layout->addWidget(text("They used your code and password. If you were expecting them, they will see everything "
                           "on this computer's screen and be able to use the mouse and keyboard.",
                           13));
    layout->addWidget(text("If you did not give anyone this code, or you were asked to read it out by someone you do "
                           "not know, choose Don't allow.",
                           13, QFont::DemiBold));
    auto* row = new QHBoxLayout;
    row->addWidget(button("Don't allow", [this] { model_.actions().answer(false); }, true));
    row->addWidget(prominent("Allow", Brand::bad(), [this] { model_.actions().answer(true); }, true));
    row->addStretch(1);
    layout->addLayout(row);
  });
}

QWidget* SupportView::connectedCard() {
  return frameCard("connectedCard", [&](QVBoxLayout* layout) {
    layout->addWidget(heading("eye.fill", "Someone can see and control this computer", Brand::bad()));
    layout->addWidget(text("Everything you do on this screen is visible to them. You can take the mouse back at any "
                           "moment, or end this right now.",
                           13, QFont::Normal, secondary));
    QLabel* counter = model_.frames() <= 0
                          ? text("No screen picture has been captured yet. Try moving a window. If this stays at 0, "
                                 "tell the person helping.",
                                 11, QFont::Normal, Brand::warn().name())
                          : text("Screen pictures captured: " + QString::number(model_.frames()), 11, QFont::Normal,
                                 secondary);
    counter->setObjectName("frames");
    layout->addWidget(counter);
    auto* stop = prominent("Stop", Brand::bad(), [this] { model_.actions().stop(); }, true);
    stop->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(stop);
  });
}

QWidget* SupportView::permissionsCard() {
  return frameCard("permissionsCard", [&](QVBoxLayout* layout) {
    layout->addWidget(text("Two permissions first", 18, QFont::DemiBold));
    layout->addWidget(text("Your desktop has to let this helper show your screen and use the mouse and keyboard. "
                           "Only you can do that.",
                           13, QFont::Normal, secondary));
    layout->addWidget(
        permissionRow("Show your screen", model_.screenAllowed(), [this] { model_.actions().allowScreen(); }));
    if (!model_.screenAllowed() && !model_.screenHint().empty()) {
      auto* hint = text(qText(model_.screenHint()), 11, QFont::Normal, secondary);
      hint->setObjectName("screenHint");
      layout->addWidget(hint);
    }
    layout->addWidget(permissionRow("Control the mouse and keyboard", model_.accessibilityAllowed(),
                                    [this] { model_.actions().allowAccessibility(); }));
    if (model_.needsReopen()) {
      auto* note = text("Screen capture is on. It applies when this helper starts again.", 12, QFont::Normal,
                        secondary);
      note->setObjectName("reopenText");
      layout->addWidget(note);
      layout->addWidget(prominent("Reopen the helper", Brand::active(), [this] { model_.actions().reopen(); }),
                        0, Qt::AlignLeft);
    }
  });
}

QWidget* SupportView::permissionRow(const QString& title, bool on, std::function<void()> action) {
  auto* row = new QWidget;
  row->setObjectName("permission:" + title);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(on ? symbol("checkmark.circle.fill", Brand::ok(), 18) : symbol("circle", QColor(secondary), 18));
  auto* name = text(title, 14);
  name->setWordWrap(false);
  layout->addWidget(name);
  layout->addStretch(1);
  if (!on) layout->addWidget(prominent("Allow\u2026", Brand::active(), std::move(action)));
  return row;
}

QWidget* SupportView::readyCard() {
  return frameCard("readyCard", [&](QVBoxLayout* layout) {
    layout->addWidget(text("Give these to the person helping you", 18, QFont::DemiBold));
    // The code is empty until the secret store has answered at launch, which
    // waits while its prompt is open ("Choose password for new keyring"):
    // neither the code's fate nor the wait for the supporter is news yet.
    const bool storeAsked = model_.code().empty();
    // Without a secret store nothing keeps the code for the next start.
    const QString codeFate = storeAsked           ? QString()
                             : model_.codeKept() ? " Your code stays the same."
                                                 : " Your code is new each time this helper starts.";
    layout->addWidget(text("They open " + qText(model_.site()) + " and type them into \u201CConnect with an ID\u201D." +
                               codeFate + " The password stays until you press the refresh arrow next to it.",
                           13, QFont::Normal, secondary));
    const QString hidden("\u00B7 \u00B7 \u00B7  \u00B7 \u00B7 \u00B7");
    layout->addWidget(codeBox("Your code", storeAsked ? hidden : qText(DeviceIDFormat::grouped(model_.code(), 3)),
                              model_.code(), storeAsked, {}));
    bool dim = storeAsked || model_.passwordProblem().has_value();
    QString shown = dim ? hidden : qText(DeviceIDFormat::grouped(model_.password(), 3));
    layout->addWidget(codeBox("Password", shown, model_.password(), dim, [this] { model_.actions().newPassword(); }));
    QString statusText = storeAsked ? QString("Your code comes once your keyring answers. If your desktop asks for a "
                                              "keyring password, answer it first.")
                         : dim      ? qText(*model_.passwordProblem())
                                    : QString("Waiting for them\u2026");
    auto* status = text(statusText, 12, QFont::Normal, secondary);
    status->setObjectName("status");
    layout->addWidget(status);
    layout->addWidget(text("Before they get in, you will be asked to allow it. Then they can see and control this "
                           "computer until you press Stop or quit this helper.",
                           12, QFont::Normal, secondary));
    auto* row = new QHBoxLayout;
    auto* copy = button("Copy message", [this] { model_.actions().copy(model_.message()); });
    copy->setObjectName("copyMessage");
    copy->setEnabled(!dim);
    copy->setToolTip("Copies the code and password with what to do with them, ready to paste into a chat");
    row->addWidget(copy);
    row->addStretch(1);
    layout->addLayout(row);
  });
}

QWidget* SupportView::codeBox(const QString& label, const QString& value, const std::string& copy, bool dim,
                              std::function<void()> refresh) {
  auto* box = new QFrame;
  box->setObjectName("box:" + label);
  box->setStyleSheet(QString("QFrame#box\\:%1 { background: rgba(110,110,115,20); border-radius: 10px; }")
                         .arg(QString(label).replace(' ', "\\ ")));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 12, 12, 12);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  lines->addWidget(text(label.toUpper(), 10, QFont::DemiBold, secondary));
  auto* shown = text(value, 30, QFont::Bold);
  shown->setObjectName("value");
  QFont font = shown->font();
  font.setStyleHint(QFont::Monospace);
  font.setFamilies({"DejaVu Sans Mono", "Monospace"});
  shown->setFont(font);
  if (dim) {
    auto* faded = new QGraphicsOpacityEffect(shown);
    faded->setOpacity(0.3);
    shown->setGraphicsEffect(faded);
  }
  lines->addWidget(shown);
  row->addLayout(lines);
  row->addStretch(1);
  if (refresh) {
    auto* again = button({}, std::move(refresh));
    again->setObjectName("refresh");
    again->setIcon(Symbols::icon("arrow.clockwise", QColor("#1d1d1f"), 16));
    again->setToolTip("Make a new password");
    again->setAccessibleName("Make a new password");
    row->addWidget(again);
  }
  auto* copyButton = button("Copy", [this, copy] { model_.actions().copy(copy); });
  copyButton->setObjectName("copy");
  copyButton->setEnabled(!dim);
  row->addWidget(copyButton);
  return box;
}

}  // namespace tessaly::support

#include "TessalySupportApp/PanelView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <chrono>

#include "TessalyCore/Features/PanelColor.h"
#include "TessalyCore/Support/UnicodeText.h"
#include "TessalySupportApp/IconButton.h"
#include "TessalySupportApp/PanelAppearance.h"
#include "TessalySupportApp/Symbols.h"

#ifndef TESSALY_WEB_DOMAIN
#define TESSALY_WEB_DOMAIN "pellora.example"
#endif

namespace tessaly::support {

namespace {

using Paint = std::function<void(QPainter&, const QRect&)>;

QString q(const std::string& text) { return QString::fromStdString(text); }

QColor mixed(const QColor& from, const QColor& to, double t) {
  auto mix = [t](float a, float b) { return static_cast<float>(a + (b - a) * t); };
  return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                          mix(from.blueF(), to.blueF()), mix(from.alphaF(), to.alphaF()));
}

QPainterPath roundedRect(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

void drawSymbol(QPainter& painter, const QString& name, const QColor& color, double size, QPointF centre) {
  int side = qRound(size);
  painter.drawPixmap(QPointF(centre.x() - side / 2.0, centre.y() - side / 2.0), Symbols::pixmap(name, color, side));
}

// A filled circle with a 1-point outline inside its edge.
void drawDot(QPainter& painter, const QRectF& rect, const QColor& fill, const QColor& outline) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(rect);
  painter.setPen(QPen(outline, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(rect.adjusted(0.5, 0.5, -0.5, -0.5));
}

// A widget that draws itself with a function. A decorative one is hidden
// from accessibility.
class Painted : public QWidget {
 public:
  Painted(Paint paint, bool decorative, QSize size = {}) : decorative(decorative), paint_(std::move(paint)) {
    if (size.isValid()) setFixedSize(size);
  }
  const bool decorative;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paint_(painter, rect());
  }

 private:
  Paint paint_;
};

// A plain button: no bezel or background of its own, a face drawn by a
// function, clicks on its whole area. The list toggle also carries an
// accessible value.
class FaceButton : public QAbstractButton {
 public:
  FaceButton(Paint paint, QSize hint, std::function<void()> action) : paint_(std::move(paint)), hint_(hint) {
    setCursor(Qt::PointingHandCursor);
    connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
  }
  QSize sizeHint() const override { return hint_; }
  std::optional<QString> accessibleValue;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paint_(painter, rect());
  }

 private:
  Paint paint_;
  QSize hint_;
};

// One row of the session list: a single accessible element.
class RowWidget : public QWidget {};

class HiddenAccessible : public QAccessibleWidget {
 public:
  using QAccessibleWidget::QAccessibleWidget;
  QAccessible::State state() const override {
    auto state = QAccessibleWidget::state();
    state.invisible = true;
    return state;
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

class LeafAccessible : public QAccessibleWidget {
 public:
  using QAccessibleWidget::QAccessibleWidget;
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// Made when first asked for, which may be before a value is set.
class FaceAccessible : public QAccessibleWidget {
 public:
  explicit FaceAccessible(FaceButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return static_cast<FaceButton*>(widget())->accessibleValue.value_or(QString());
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction()) static_cast<FaceButton*>(widget())->click();
  }
};

QAccessibleInterface* panelAccessible(const QString&, QObject* object) {
  if (auto* row = dynamic_cast<RowWidget*>(object)) return new LeafAccessible(row, QAccessible::ListItem);
  if (auto* painted = dynamic_cast<Painted*>(object); painted && painted->decorative)
    return new HiddenAccessible(painted);
  if (auto* button = dynamic_cast<FaceButton*>(object)) return new FaceAccessible(button);
  return nullptr;
}

QLabel* label(const QString& text, double size, QFont::Weight weight, const QColor& color) {
  auto* l = new QLabel(text);
  l->setFont(PanelAppearance::font(size, weight));
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, color);
  l->setPalette(palette);
  return l;
}

// `text` wrapped to `width` on at most `lines` lines, the last one cut with
// an ellipsis when more would follow.
QString wrapped(const QString& text, const QFont& font, int width, int lines) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  QStringList out;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (out.size() == lines - 1) {
      QString rest = text.mid(line.textStart()).simplified();
      out << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
      break;
    }
    out << text.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return out.join('\n');
}

constexpr int cardRadius = 12;

}  // namespace

PanelView::PanelView(std::shared_ptr<PanelModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model)) {
  static const bool accessible = (QAccessible::installFactory(panelAccessible), true);
  (void)accessible;

  root_ = new QVBoxLayout(this);
  root_->setSizeConstraint(QLayout::SetFixedSize);
  root_->setSpacing(0);
  root_->setContentsMargins(0, 0, 0, 0);

  outline_ = new Painted(
      [this](QPainter& p, const QRect& r) {
        p.setPen(QPen(PanelAppearance::color(PanelColor::line(), dark()), 1));
        p.drawPath(roundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), cardRadius - 0.5));
      },
      true);
  outline_->setObjectName("outline");
  outline_->setAttribute(Qt::WA_TransparentForMouseEvents);
  outline_->setParent(this);

  highlightAnimation_ = new QVariantAnimation(this);
  highlightAnimation_->setDuration(250);
  highlightAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(highlightAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    highlightProgress_ = value.toDouble();
    if (tab_) tab_->update();
  });
  highlightProgress_ = model_->highlight() ? 1 : 0;

  observer_ = model_->observe([this](PanelModel::Field field) { changed(field); });
  shownState_ = model_->state();
  rebuild();
  scheduleTick();
}

PanelView::~PanelView() {
  model_->stopObserving(observer_);
  ticker_.cancel();
}

bool PanelView::dark() const { return PanelAppearance::isDark(palette()); }

QString PanelView::elapsed() const {
  double seconds = std::chrono::duration<double>(model_->main().now() - model_->startedAt()).count();
  return q(SessionPanelRows::elapsedText(seconds));
}

QPainterPath PanelView::shape() const {
  if (!content_) return {};
  if (content_ == tab_) {
    QPainterPath tab = roundedRect(QRectF(0, 0, tabWidth + 10, tabHeight), 10);
    QPainterPath frame;
    frame.addRect(0, 0, tabWidth, tabHeight);
    return tab.intersected(frame);
  }
  return roundedRect(QRectF(content_->geometry()), cardRadius);
}

// ---- model changes ----

void PanelView::changed(PanelModel::Field field) {
  switch (field) {
    case PanelModel::Field::state:
      if (model_->state() != shownState_) {
        shownState_ = model_->state();
        model_->resizeSoon();
      }
      rebuild();
      break;
    case PanelModel::Field::collapsed:
    case PanelModel::Field::composing:
    case PanelModel::Field::listOpen:
      rebuild();
      break;
    case PanelModel::Field::startedAt:
      tick();
      scheduleTick();
      break;
    case PanelModel::Field::highlight:
      animateHighlight();
      break;
    case PanelModel::Field::draft:
      if (field_ && field_->text() != q(model_->draft())) field_->setText(q(model_->draft()));
      if (sendButton_) sendButton_->setEnabled(!UnicodeText::trimmingWhitespace(model_->draft()).empty());
      break;
  }
}

void PanelView::rebuild() {
  if (content_) {
    content_->hide();
    root_->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = tab_ = nullptr;
  time_ = nullptr;
  field_ = nullptr;
  sendButton_ = nullptr;
  fieldFocused_ = false;

  const auto& state = model_->state();
  if (state && model_->collapsed()) {
    root_->setContentsMargins(0, 0, 0, 0);
    content_ = tab_ = tab();
  } else if (state) {
    root_->setContentsMargins(margin, margin, margin, margin);
    content_ = card(*state);
  } else {
    root_->setContentsMargins(0, 0, 0, 0);
  }
  if (content_) {
    root_->addWidget(content_);
    content_->setVisible(true);
  }
  root_->activate();
  outline_->setVisible(content_ && content_ != tab_);
  outline_->raise();
  tick();
  if (onRebuilt_) onRebuilt_();
}

void PanelView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  outline_->setGeometry(rect().adjusted(margin, margin, -margin, -margin));
}

void PanelView::animateHighlight() {
  double target = model_->highlight() ? 1 : 0;
  highlightAnimation_->stop();
  if (highlightProgress_ == target) return;
  highlightAnimation_->setStartValue(highlightProgress_);
  highlightAnimation_->setEndValue(target);
  highlightAnimation_->start();
}

// ---- running time ----

void PanelView::tick() {
  if (!model_->state()) return;
  QString t = elapsed();
  if (time_) time_->setText(t);
  if (tab_) {
    tab_->setToolTip("Connected for " + t + ". Click to show the session panel.");
    tab_->setAccessibleName("Remote session in progress, " + t + ". Show the session panel.");
  }
}

void PanelView::scheduleTick() {
  using namespace std::chrono;
  ticker_.cancel();
  // The next whole second after startedAt.
  Duration since = model_->main().now() - model_->startedAt();
  Duration next = (floor<seconds>(since) + seconds(1)) - since;
  ticker_ = model_->main().postAfter(next, [guard = QPointer<PanelView>(this)] {
    if (!guard) return;
    guard->tick();
    guard->scheduleTick();
  });
}

// ---- actions ----

void PanelView::send() { model_->send(); }

void PanelView::escape() {
  if (model_->composing()) {
    model_->setComposing(false);
    model_->setDraft("");
  } else if (!model_->collapsed()) {
    model_->setCollapsed(true);
  }
}

// ---- dragging the window by the card's background ----

void PanelView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && content_ && content_ != tab_) {
    dragOffset_ = event->globalPosition().toPoint() - window()->pos();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void PanelView::mouseMoveEvent(QMouseEvent* event) {
  if (dragOffset_ && (event->buttons() & Qt::LeftButton)) {
    window()->move(event->globalPosition().toPoint() - *dragOffset_);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void PanelView::mouseReleaseEvent(QMouseEvent* event) {
  dragOffset_.reset();
  QWidget::mouseReleaseEvent(event);
}

// ---- the parts ----

QWidget* PanelView::tab() {
  auto* button = new FaceButton(
      [this](QPainter& p, const QRect&) {
        bool dk = dark();
        QColor fill = mixed(PanelAppearance::color(PanelColor::headerBar(), dk),
                            PanelAppearance::color(PanelColor::highlight(), dk), highlightProgress_);
        // 10 wider than the tab: only the left corners show rounded.
        p.fillPath(roundedRect(QRectF(0, 0, tabWidth + 10, tabHeight), 10), fill);
        // Icon 20, 8, dot 9, 8, chevron 11: 56 high, centred.
        double top = (tabHeight - 56) / 2.0;
        double x = tabWidth / 2.0;
        p.drawPixmap(QPointF(x - 10, top), Symbols::pixmap("appicon", {}, 20));
        drawDot(p, QRectF(x - 4.5, top + 28, 9, 9), PanelAppearance::color(PanelColor::red(), dk),
                QColor::fromRgbF(1, 1, 1, 0.9f));
        QColor chevron = mixed(PanelAppearance::color(PanelColor::onHeader(), dk), QColor::fromRgbF(0, 0, 0, 0.75f),
                               highlightProgress_);
        drawSymbol(p, "chevron.left", chevron, 11, QPointF(x, top + 45 + 5.5));
      },
      QSize(tabWidth, tabHeight), [this] { model_->setCollapsed(false); });
  button->setObjectName("tab");
  button->setFixedSize(tabWidth, tabHeight);
  return button;
}

QWidget* PanelView::card(const SessionPanelState& state) {
  auto* card = new Painted(
      [this](QPainter& p, const QRect& r) {
        // A translucent fill of the window colour, where a compositor lets it show.
        QColor material = palette().color(QPalette::Window);
        material.setAlphaF(0.94f);
        p.fillPath(roundedRect(QRectF(r), cardRadius), material);
      },
      false);
  card->setObjectName("card");
  card->setFixedWidth(cardWidth);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header());

  auto* area = new QWidget;
  area->setObjectName("actionArea");
  auto* stack = new QVBoxLayout(area);
  stack->setContentsMargins(12, 8, 12, 10);
  stack->setSpacing(10);
  stack->addWidget(model_->composing() ? composer() : actionRow(state));
  auto* headline = label(q(state.headline()), 12.5, QFont::Normal, PanelAppearance::color(PanelColor::mute(), dark()));
  headline->setObjectName("headline");
  headline->setWordWrap(true);
  headline->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  const int inner = cardWidth - 24;
  headline->setFixedWidth(inner);
  headline->setFixedHeight(headline->heightForWidth(inner));
  stack->addWidget(headline);
  column->addWidget(area);

  auto* divider = new Painted(
      [this](QPainter& p, const QRect& r) { p.fillRect(r, PanelAppearance::color(PanelColor::line(), dark())); }, true);
  divider->setObjectName("divider");
  divider->setFixedHeight(1);
  column->addWidget(divider);
  column->addWidget(sessionList(state));
  column->addWidget(footer());
  return card;
}

QWidget* PanelView::header() {
  auto* bar = new Painted(
      [this](QPainter& p, const QRect& r) {
        // The card's rounded top corners.
        p.setClipPath(roundedRect(QRectF(0, 0, r.width(), r.height() + 2 * cardRadius), cardRadius));
        p.fillRect(r, PanelAppearance::color(PanelColor::headerBar(), dark()));
      },
      false);
  bar->setObjectName("header");
  bar->setFixedHeight(40);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(8);
  bool dk = dark();

  auto* icon = new Painted(
      [](QPainter& p, const QRect&) { p.drawPixmap(QPointF(0, 0), Symbols::pixmap("appicon", {}, 22)); },
      true, QSize(22, 22));
  icon->setObjectName("appIcon");
  row->addWidget(icon);
  auto* title = label("Pellora", 13, QFont::DemiBold, PanelAppearance::color(PanelColor::onHeader(), dk));
  title->setObjectName("title");
  row->addWidget(title);
  row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  auto* dot = new Painted(
      [dk](QPainter& p, const QRect& r) {
        drawDot(p, QRectF(r), PanelAppearance::color(PanelColor::red(), dk), QColor::fromRgbF(1, 1, 1, 0.85f));
      },
      true, QSize(8, 8));
  dot->setObjectName("liveDot");
  row->addWidget(dot);
  time_ = timer(PanelAppearance::color(PanelColor::onHeader(), dk));
  row->addWidget(time_);

  auto* fold = new FaceButton(
      [dk](QPainter& p, const QRect& r) {
        p.setFont(PanelAppearance::font(17, QFont::DemiBold));
        p.setPen(PanelAppearance::color(PanelColor::onHeader(), dk, 0.9));
        p.drawText(r, Qt::AlignCenter, QString(QChar(0x00BB)));
      },
      QSize(26, 26), [this] { model_->setCollapsed(true); });
  fold->setObjectName("fold");
  fold->setFixedSize(26, 26);
  fold->setText(QString(QChar(0x00BB)));
  fold->setToolTip("Fold the panel to a small tab");
  fold->setAccessibleName("Fold the session panel");
  row->addWidget(fold);
  return bar;
}

QLabel* PanelView::timer(const QColor& color) {
  // The system font's digits are of equal width.
  auto* time = label(elapsed(), 12.5, QFont::Medium, color);
  time->setObjectName("time");
  return time;
}

QWidget* PanelView::actionRow(const SessionPanelState& state) {
  auto* row = new QWidget;
  row->setObjectName("actionRow");
  row->setFixedHeight(36);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  const auto& actions = model_->actions();
  bool canSend = state.inCharge && actions.send;
  QString help = canSend        ? "Send a message to the person in control"
                 : !actions.send ? "Messages are not available here"
                                 : "Nobody has control, so there is no one to message";
  layout->addWidget(new IconButton("bubble.left", "Message", help, canSend, [this] {
    model_->setComposing(true);
    auto focus = model_->actions().focusText;
    if (focus) focus();
  }));
  if (actions.open) {
    layout->addWidget(new IconButton("macwindow", "Open Pellora", "Open Pellora", true, [this] {
      auto open = model_->actions().open;
      if (open) open();
    }));
  }
  layout->addStretch(1);

  QFont font = PanelAppearance::font(12.5, QFont::DemiBold);
  int width = QFontMetrics(font).horizontalAdvance("Disconnect") + 24;
  auto* disconnect = new FaceButton(
      [font](QPainter& p, const QRect& r) {
        p.fillPath(roundedRect(QRectF(r), 6), PanelAppearance::color(PanelColor::red(), false));
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, "Disconnect");
      },
      QSize(width, 28), [this] {
        auto disconnect = model_->actions().disconnect;
        if (disconnect) disconnect();
      });
  disconnect->setObjectName("disconnect");
  disconnect->setFixedSize(width, 28);
  disconnect->setText("Disconnect");
  disconnect->setToolTip(state.inCharge ? "End the session now" : "Stop everyone watching");
  disconnect->setAccessibleName("Disconnect");
  layout->addWidget(disconnect);
  return row;
}

QWidget* PanelView::composer() {
  auto* box = new QWidget;
  box->setObjectName("composer");
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);

  field_ = new QLineEdit(q(model_->draft()));
  field_->setObjectName("messageField");
  field_->setPlaceholderText("Message to the viewer");
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_->setDraft(text.toStdString()); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { send(); });
  stack->addWidget(field_);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancel");
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, [this] {
    model_->setComposing(false);
    model_->setDraft("");
  });
  row->addWidget(cancel);
  sendButton_ = new QPushButton("Send");
  sendButton_->setObjectName("send");
  sendButton_->setDefault(true);
  sendButton_->setEnabled(!UnicodeText::trimmingWhitespace(model_->draft()).empty());
  connect(sendButton_, &QPushButton::clicked, this, [this] { send(); });
  row->addWidget(sendButton_);
  stack->addLayout(row);

  // Once on screen: the window takes the keyboard, then the field the focus.
  model_->main().post([guard = QPointer<PanelView>(this), field = QPointer<QLineEdit>(field_)] {
    if (!guard || !field || field != guard->field_) return;
    auto focus = guard->model_->actions().focusText;
    if (focus) focus();
    if (!guard || !field) return;
    guard->fieldFocused_ = true;
    field->setFocus(Qt::OtherFocusReason);
  });
  return box;
}

QWidget* PanelView::sessionList(const SessionPanelState& state) {
  auto listing = SessionPanelRows::make(state, SessionPanelRows::limit);
  bool open = model_->listOpen();
  bool dk = dark();
  QColor mute = PanelAppearance::color(PanelColor::mute(), dk);

  auto* list = new QWidget;
  list->setObjectName("sessionList");
  auto* stack = new QVBoxLayout(list);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  QFont font = PanelAppearance::font(12, QFont::DemiBold);
  QString chevron = open ? "chevron.down" : "chevron.right";
  int height = 8 + std::max(QFontMetrics(font).height(), 10) + 8;
  auto* toggle = new FaceButton(
      [font, chevron, mute](QPainter& p, const QRect& r) {
        drawSymbol(p, chevron, mute, 9.5, QPointF(12 + 6, r.height() / 2.0));
        p.setFont(font);
        p.setPen(mute);
        p.drawText(QRect(12 + 12 + 6, 0, r.width() - 30 - 12, r.height()), Qt::AlignVCenter | Qt::AlignLeading,
                   "Session list");
      },
      QSize(cardWidth, height), [this] { model_->setListOpen(!model_->listOpen()); });
  toggle->setObjectName("listToggle");
  toggle->setProperty("symbol", chevron);
  toggle->setFixedHeight(height);
  toggle->setText("Session list");
  toggle->setToolTip(open ? "Hide the session list" : "Show the session list");
  toggle->setAccessibleName("Session list");
  toggle->accessibleValue = open ? "expanded" : "collapsed";
  stack->addWidget(toggle);

  if (open) {
    auto* rows = new QWidget;
    rows->setObjectName("rows");
    auto* rowStack = new QVBoxLayout(rows);
    rowStack->setContentsMargins(0, 0, 0, 8);
    rowStack->setSpacing(2);
    for (const auto& row : listing.rows) rowStack->addWidget(rowView(row));
    if (auto more = listing.moreText()) {
      auto* line = label(q(*more), 12, QFont::Normal, mute);
      line->setObjectName("more");
      line->setContentsMargins(50, 4, 0, 4);  // level with the names: 12 + 28 + 10
      rowStack->addWidget(line);
    }
    stack->addWidget(rows);
  }
  return list;
}

QWidget* PanelView::rowView(const SessionPanelRows::Row& row) {
  bool dk = dark();
  QColor ink = PanelAppearance::color(PanelColor::avatarInk(), dk);
  auto* widget = new RowWidget;
  widget->setObjectName("row");
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(12, 3, 12, 3);
  layout->setSpacing(10);

  bool guest = row.guest;
  QString initials = q(row.initials);
  auto* avatar = new Painted(
      [dk, ink, guest, initials](QPainter& p, const QRect& r) {
        p.setPen(Qt::NoPen);
        p.setBrush(PanelAppearance::color(PanelColor::avatar(), dk));
        p.drawEllipse(QRectF(r));
        if (guest) {
          drawSymbol(p, "person.fill", ink, 13, QRectF(r).center());
        } else {
          p.setFont(PanelAppearance::font(11.5, QFont::DemiBold));
          p.setPen(ink);
          p.drawText(r, Qt::AlignCenter, initials);
        }
      },
      true, QSize(28, 28));
  avatar->setObjectName("avatar");
  avatar->setProperty("content", guest ? QString("person.fill") : initials);
  layout->addWidget(avatar);

  // What the name and detail may take: the card less the insets, the
  // avatar, the spaces and the pointer symbol.
  int room = cardWidth - 24 - 28 - 10 - 10 - 4 - (row.inCharge ? 10 + 12 : 0);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(1);
  QFont nameFont = PanelAppearance::font(13, QFont::Medium);
  auto* name = label(QFontMetrics(nameFont).elidedText(q(row.name), Qt::ElideMiddle, room), 13, QFont::Medium,
                     PanelAppearance::color(PanelColor::ink(), dk));
  name->setObjectName("name");
  lines->addWidget(name);
  if (row.detail) {
    QFont detailFont = PanelAppearance::font(11.5, QFont::Normal);
    auto* detail = label(wrapped(q(*row.detail), detailFont, room, 2), 11.5, QFont::Normal,
                         PanelAppearance::color(PanelColor::mute(), dk));
    detail->setObjectName("detail");
    lines->addWidget(detail);
  }
  layout->addLayout(lines);
  layout->addSpacerItem(new QSpacerItem(4, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  if (row.inCharge) {
    auto* pointer = new Painted(
        [ink](QPainter& p, const QRect& r) { drawSymbol(p, "cursorarrow", ink, 12, QRectF(r).center()); }, true,
        QSize(12, 12));
    pointer->setObjectName("inControl");
    pointer->setToolTip("Has control of this computer");
    layout->addWidget(pointer);
  }

  QStringList parts = {q(row.name)};
  if (row.detail && !row.detail->empty()) parts << q(*row.detail);
  if (row.inCharge) parts << "in control";
  parts.removeAll(QString());
  widget->setAccessibleName(parts.join(", "));
  return widget;
}

QWidget* PanelView::footer() {
  auto* bar = new Painted(
      [this](QPainter& p, const QRect& r) {
        bool dk = dark();
        // The card's rounded bottom corners.
        p.setClipPath(roundedRect(QRectF(0, -2 * cardRadius, r.width(), r.height() + 2 * cardRadius), cardRadius));
        p.fillRect(r, PanelAppearance::color(PanelColor::footer(), dk));
        p.fillRect(QRect(0, 0, r.width(), 1), PanelAppearance::color(PanelColor::line(), dk));
      },
      false);
  bar->setObjectName("footer");
  bar->setFixedHeight(24);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 0, 12, 0);
  auto* domain = label(TESSALY_WEB_DOMAIN, 11.5, QFont::Normal, PanelAppearance::color(PanelColor::mute(), dark()));
  domain->setObjectName("domain");
  row->addWidget(domain);
  row->addStretch(1);
  return bar;
}

}  // namespace tessaly::support

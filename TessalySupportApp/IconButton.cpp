#include "TessalySupportApp/IconButton.h"

#include <QPainter>
#include <QPainterPath>

#include "TessalyCore/Features/PanelColor.h"
#include "TessalySupportApp/PanelAppearance.h"
#include "TessalySupportApp/Symbols.h"

namespace tessaly::support {

IconButton::IconButton(QString symbol, QString label, QString help, bool enabled, std::function<void()> action,
                       QWidget* parent)
    : QAbstractButton(parent),
      symbol(std::move(symbol)),
      label(std::move(label)),
      help(std::move(help)),
      enabled(enabled),
      action(std::move(action)) {
  setObjectName("icon:" + this->symbol);
  setFixedSize(side, side);
  setEnabled(enabled);
  setToolTip(this->help);
  setAccessibleName(this->label);
  setAccessibleDescription(this->help);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (this->action) this->action();
  });
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  bool dark = PanelAppearance::isDark(palette());
  if (enabled && hovering) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, PanelAppearance::color(PanelColor::hover(), dark));
  }
  QColor ink = enabled ? PanelAppearance::color(PanelColor::ink(), dark)
                       : PanelAppearance::color(PanelColor::mute(), dark, 0.5);
  constexpr int size = 14;
  painter.drawPixmap((width() - size) / 2, (height() - size) / 2, Symbols::pixmap(symbol, ink, size));
}

void IconButton::enterEvent(QEnterEvent* event) {
  hovering = true;
  update();
  QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
  hovering = false;
  update();
  QAbstractButton::leaveEvent(event);
}

}  // namespace tessaly::support

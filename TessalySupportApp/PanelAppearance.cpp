#include "TessalySupportApp/PanelAppearance.h"

#include <QApplication>
#include <QScreen>

namespace tessaly::support {

bool PanelAppearance::isDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

QColor PanelAppearance::color(const PanelColor::Value& value, bool dark, double opacity) {
  const auto& rgb = value.resolved(dark);
  return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green), static_cast<float>(rgb.blue),
                          static_cast<float>(opacity));
}

QFont PanelAppearance::font(double size, QFont::Weight weight) {
  QFont font = QApplication::font();
  // Pixel sizes are whole numbers; a point size at the screen's logical
  // resolution keeps a half pixel.
  QScreen* screen = QGuiApplication::primaryScreen();
  double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  font.setPointSizeF(size * 72.0 / (dpi > 0 ? dpi : 96.0));
  font.setWeight(weight);
  return font;
}

}  // namespace tessaly::support

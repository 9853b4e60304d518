#pragma once
// How the session panel's colours and fonts become Qt's. The appearance is
// dark when the palette's window colour is darker than its text (this Qt
// has no colour-scheme query). Sizes are in device-independent pixels, the
// panel's points.

#include <QColor>
#include <QFont>
#include <QPalette>

#include "TessalyCore/Features/PanelColor.h"

namespace tessaly::support {

struct PanelAppearance {
  static bool isDark(const QPalette& palette);
  static QColor color(const PanelColor::Value& value, bool dark, double opacity = 1.0);
  // The system font at `size` pixels (fractions kept) and `weight`.
  static QFont font(double size, QFont::Weight weight);
};

}  // namespace tessaly::support

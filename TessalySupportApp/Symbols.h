#pragma once
// The window's pictures, drawn from SVG that ships inside the program (a
// desktop may have no icon theme at all).

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tessaly::support {

struct Symbols {
  // Names: "lifepreserver", "exclamationmark.triangle.fill",
  // "person.fill.questionmark", "eye.fill", "checkmark.circle.fill",
  // "circle", "arrow.clockwise", "dot"; the session panel's
  // "chevron.left", "chevron.right", "chevron.down", "bubble.left",
  // "macwindow", "person.fill", "cursorarrow" and the application's picture
  // "appicon" (which keeps its own colours). An unknown name draws nothing.
  static QPixmap pixmap(const QString& name, const QColor& color, int size);
  static QIcon icon(const QString& name, const QColor& color, int size);
};

}  // namespace tessaly::support

#include "TessalySupportApp/Symbols.h"

#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

namespace tessaly::support {

namespace {

// 24×24 outlines; "C" is replaced by the colour.
QString source(const QString& name) {
  if (name == "lifepreserver")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="none" stroke="C" stroke-width="2"/><circle cx="12" cy="12" r="4" fill="none" stroke="C" stroke-width="2"/><path d="M5.6 5.6l3.6 3.6M18.4 5.6l-3.6 3.6M5.6 18.4l3.6-3.6M18.4 18.4l-3.6-3.6" stroke="C" stroke-width="3"/></svg>)";
  if (name == "exclamationmark.triangle.fill")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M12 2L1 21h22z" fill="C"/><path d="M12 9v6" stroke="white" stroke-width="2.2" stroke-linecap="round"/><circle cx="12" cy="18" r="1.3" fill="white"/></svg>)";
  if (name == "person.fill.questionmark")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="9" cy="7" r="4" fill="C"/><path d="M1 21c0-5 4-8 8-8s8 3 8 8z" fill="C"/><path d="M17.5 5.5a2.5 2.5 0 1 1 3 2.4c-.8.3-1 .8-1 1.6" fill="none" stroke="C" stroke-width="1.8" stroke-linecap="round"/><circle cx="19.5" cy="12.5" r="1.1" fill="C"/></svg>)";
  if (name == "eye.fill")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z" fill="C"/><circle cx="12" cy="12" r="3.5" fill="white"/></svg>)";
  if (name == "checkmark.circle.fill")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="10" fill="C"/><path d="M7 12.5l3.2 3.2L17 9" fill="none" stroke="white" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
  if (name == "circle")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9.5" fill="none" stroke="C" stroke-width="1.6"/></svg>)";
  if (name == "arrow.clockwise")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M19 12a7 7 0 1 1-2.05-4.95" fill="none" stroke="C" stroke-width="2.2" stroke-linecap="round"/><path d="M20 3v6h-6z" fill="C"/></svg>)";
  if (name == "dot")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="8" fill="C"/></svg>)";
  return {};
}

}  // namespace

QPixmap Symbols::pixmap(const QString& name, const QColor& color, int size) {
  qreal scale = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(size, size) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QString svg = source(name);
  if (svg.isEmpty()) return pixmap;
  svg.replace("\"C\"", "\"" + color.name(QColor::HexRgb) + "\"");
  QSvgRenderer renderer(svg.toUtf8());
  QPainter painter(&pixmap);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return pixmap;
}

QIcon Symbols::icon(const QString& name, const QColor& color, int size) { return QIcon(pixmap(name, color, size)); }

}  // namespace tessaly::support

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
  // The session panel's.
  if (name == "chevron.left")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M15.5 4L7.5 12l8 8" fill="none" stroke="C" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
  if (name == "chevron.right")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M8.5 4l8 8-8 8" fill="none" stroke="C" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
  if (name == "chevron.down")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M4 8.5l8 8 8-8" fill="none" stroke="C" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
  if (name == "bubble.left")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M12 3.5c5.2 0 9 3.3 9 7.4s-3.8 7.4-9 7.4c-1 0-2-.1-2.9-.4L4 20.5l1.3-4.1C3.9 15 3 13.1 3 10.9 3 6.8 6.8 3.5 12 3.5z" fill="none" stroke="C" stroke-width="1.8" stroke-linejoin="round"/></svg>)";
  if (name == "macwindow")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="2.5" y="4" width="19" height="16" rx="2.5" fill="none" stroke="C" stroke-width="1.8"/><path d="M2.5 8.5h19" stroke="C" stroke-width="1.8"/><circle cx="5.5" cy="6.3" r=".9" fill="C"/><circle cx="8.2" cy="6.3" r=".9" fill="C"/></svg>)";
  if (name == "person.fill")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="7.5" r="4.5" fill="C"/><path d="M3.5 21c0-4.6 3.8-7.5 8.5-7.5s8.5 2.9 8.5 7.5z" fill="C"/></svg>)";
  if (name == "cursorarrow")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M5 2.5v17.2l4.4-4.2 2.9 6.6 3-1.3-2.9-6.5h6.1z" fill="C" stroke="C" stroke-width="1" stroke-linejoin="round"/></svg>)";
  // The application's own picture: the life preserver on a blue tile.
  if (name == "appicon")
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="1" y="1" width="22" height="22" rx="5.5" fill="#2F46C8"/><circle cx="12" cy="12" r="7" fill="none" stroke="white" stroke-width="1.8"/><circle cx="12" cy="12" r="3.2" fill="none" stroke="white" stroke-width="1.8"/><path d="M7.1 7.1l2.6 2.6M16.9 7.1l-2.6 2.6M7.1 16.9l2.6-2.6M16.9 16.9l-2.6-2.6" stroke="white" stroke-width="2.6"/></svg>)";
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
  painter.setOpacity(color.alphaF());  // the SVG colour itself is opaque
  renderer.render(&painter, QRectF(0, 0, size, size));
  return pixmap;
}

QIcon Symbols::icon(const QString& name, const QColor& color, int size) { return QIcon(pixmap(name, color, size)); }

}  // namespace tessaly::support

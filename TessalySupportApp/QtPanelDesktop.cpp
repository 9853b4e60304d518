#include "TessalySupportApp/QtPanelDesktop.h"

#include <QGuiApplication>
#include <QScreen>

#include "TessalyCore/Features/PanelModel.h"
#include "TessalySupportApp/FloatingPanel.h"

namespace tessaly::support {

std::unique_ptr<PanelWindow> QtPanelDesktop::makeWindow(std::shared_ptr<PanelModel> model) {
  return std::make_unique<FloatingPanel>(std::move(model));
}

std::vector<UpwardRect> QtPanelDesktop::visibleFrames() const {
  std::vector<UpwardRect> frames;
  for (QScreen* screen : QGuiApplication::screens()) frames.push_back(upward(screen->availableGeometry()));
  return frames;
}

std::optional<UpwardRect> QtPanelDesktop::mainVisibleFrame() const {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return upward(primary->availableGeometry());
}

int QtPanelDesktop::axis() {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return 0;
  QRect g = primary->geometry();
  return g.y() + g.height();
}

UpwardRect QtPanelDesktop::upward(const QRect& rect) {
  return UpwardRect{double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())}.flipped(axis());
}

QRect QtPanelDesktop::screen(const UpwardRect& rect) {
  UpwardRect down = rect.flipped(axis());
  // Edges rounded, so that a frame and its mirror image cover the same pixels.
  int left = qRound(down.minX()), top = qRound(down.minY());
  int right = qRound(down.maxX()), bottom = qRound(down.maxY());
  return QRect(left, top, right - left, bottom - top);
}

}  // namespace tessaly::support

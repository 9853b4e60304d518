#include "TessalySupportApp/FloatingPanel.h"

#include <QKeyEvent>
#include <QRegion>

#include "TessalyCore/Features/PanelModel.h"
#include "TessalySupportApp/PanelView.h"
#include "TessalySupportApp/QtPanelDesktop.h"
#include "TessalySupportApp/X11PanelHints.h"

namespace tessaly::support {

FloatingPanel::FloatingPanel(std::shared_ptr<PanelModel> model)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      composited_(X11PanelHints::compositorRunning()) {
  setWindowTitle(title);
  setAccessibleName(accessibleTitle);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11NetWmWindowTypeUtility);
  if (composited_) setAttribute(Qt::WA_TranslucentBackground);
  view_ = new PanelView(std::move(model), this);
  view_->move(0, 0);
  view_->setOnRebuilt([this] { reshape(); });
  connect(this, &FloatingPanel::sessionPanelEscape, view_, [this] { view_->escape(); });
  resize(view_->sizeHint());
  // The desktop hints go on the native window before it is first mapped.
  X11PanelHints::apply(this);
  reshape();
}

FloatingPanel::~FloatingPanel() = default;

std::optional<UpwardSize> FloatingPanel::fittingSize() {
  QSize size = view_->sizeHint();
  return UpwardSize{double(size.width()), double(size.height())};
}

UpwardRect FloatingPanel::frame() const { return QtPanelDesktop::upward(geometry()); }

void FloatingPanel::setFrame(const UpwardRect& frame) {
  ignoreMove = true;
  setGeometry(QtPanelDesktop::screen(frame));
  update();
  ignoreMove = false;
}

void FloatingPanel::orderFront() {
  show();
  raise();
}

void FloatingPanel::orderOut() { hide(); }

void FloatingPanel::makeKey() {
  raise();
  activateWindow();
}

void FloatingPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    emit sessionPanelEscape();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void FloatingPanel::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (!ignoreMove && onMoved_) onMoved_(frame());
}

void FloatingPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  reshape();
}

void FloatingPanel::reshape() {
  if (composited_) return;
  QPainterPath shape = view_->shape();
  if (shape.isEmpty()) {
    clearMask();
    return;
  }
  setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

}  // namespace tessaly::support

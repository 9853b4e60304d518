#include "TessalySupportApp/QtSupportWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "TessalySupportApp/SupportView.h"

namespace tessaly::support {

QtSupportWindow::QtSupportWindow(SupportModel& model) : QWidget(nullptr, Qt::Window) {
  setWindowTitle("Pellora Support");
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new SupportView(model, this);
  layout->addWidget(view_);
  setFixedSize(SupportView::width, SupportView::height);
}

void QtSupportWindow::setCloseHandlers(std::function<bool()> shouldClose, std::function<void()> closed) {
  shouldClose_ = std::move(shouldClose);
  closed_ = std::move(closed);
}

void QtSupportWindow::present() {
  if (!centred_) {
    centred_ = true;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      move(area.center() - QPoint(width() / 2, height() / 2));
    }
  }
  if (QWidget::isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  // Desktops that refuse to hand over focus at least mark the window.
  if (!isActiveWindow()) QApplication::alert(this);
}

void QtSupportWindow::beep() { QApplication::beep(); }

void QtSupportWindow::closeEvent(QCloseEvent* event) {
  if (shouldClose_ && !shouldClose_()) {
    event->ignore();
    return;
  }
  event->accept();
  if (closed_) closed_();
}

}  // namespace tessaly::support

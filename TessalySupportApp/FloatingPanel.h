#pragma once
// The floating session panel's window: frameless, a tool window that stays
// above ordinary windows on every desktop and out of the taskbar, shown
// without taking the keyboard (it takes it only when the composer asks,
// through makeKey()). It hosts one PanelView at its top left; the panel
// controller sizes and places it. Escape inside it raises
// sessionPanelEscape(), which the view answers.
//
// Without a compositor the window cannot be partly transparent: it is then
// shaped by a mask to the card's rounded rectangle or the tab, so no dark
// corners show. Frames cross this seam in upward coordinates
// (QtPanelDesktop converts).
//
// X11 reports a move after setGeometry() has returned: ignoreMove only keeps
// the reports made during the controller's own setFrame(); the controller
// recognises the later ones by their frame.

#include <functional>
#include <memory>

#include <QWidget>

#include "TessalyCore/Features/PanelWindow.h"

namespace tessaly {
class PanelModel;
}

namespace tessaly::support {

class PanelView;

class FloatingPanel final : public QWidget, public PanelWindow {
  Q_OBJECT

 public:
  static constexpr const char* title = "Pellora: someone is connected";
  static constexpr const char* accessibleTitle = "Pellora remote session";

  explicit FloatingPanel(std::shared_ptr<PanelModel> model);
  ~FloatingPanel() override;

  PanelView* view() const { return view_; }
  // True only while the controller itself moves the window.
  bool ignoreMove = false;
  // The window is shaped by a mask (no compositor) rather than transparent.
  bool masked() const { return !composited_; }

  std::optional<UpwardSize> fittingSize() override;
  UpwardRect frame() const override;
  bool isVisible() const override { return QWidget::isVisible(); }
  void setFrame(const UpwardRect& frame) override;
  void orderFront() override;
  void orderOut() override;
  void makeKey() override;
  void setOnMoved(std::function<void(const UpwardRect&)> handler) override { onMoved_ = std::move(handler); }

 signals:
  void sessionPanelEscape();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void reshape();

  PanelView* view_;
  bool composited_;
  std::function<void(const UpwardRect&)> onMoved_;
};

}  // namespace tessaly::support

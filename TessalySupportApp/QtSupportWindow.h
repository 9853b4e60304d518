#pragma once
// The support window: 480 × 600, not resizable, titled "Pellora Support",
// hosting the support view. Closing asks the application first; the window
// is kept, so it can be shown again.

#include <functional>

#include <QWidget>

#include "TessalySupportApp/SupportWindow.h"

namespace tessaly::support {

class SupportModel;
class SupportView;

class QtSupportWindow final : public QWidget, public SupportWindow {
 public:
  explicit QtSupportWindow(SupportModel& model);

  // `shouldClose` answers whether a close may go ahead (it hides the window
  // itself when not); `closed` runs after a close went ahead.
  void setCloseHandlers(std::function<bool()> shouldClose, std::function<void()> closed);

  SupportView* view() const { return view_; }

  void present() override;
  void hide() override { QWidget::hide(); }
  void minimize() override { QWidget::showMinimized(); }
  bool isVisible() const override { return QWidget::isVisible(); }
  bool isMinimized() const override { return QWidget::isMinimized(); }
  void beep() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  SupportView* view_;
  bool centred_ = false;
  std::function<bool()> shouldClose_;
  std::function<void()> closed_;
};

}  // namespace tessaly::support

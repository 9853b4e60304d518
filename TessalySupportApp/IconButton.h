#pragma once
// The session panel's small square icon button: a symbol centred in 32 × 32,
// on a rounded hover background while enabled and under the pointer. Its
// tooltip and accessible description are `help`, its accessible name
// `label`; a disabled button shows its symbol faded and ignores clicks.

#include <functional>

#include <QAbstractButton>
#include <QString>

namespace tessaly::support {

class IconButton final : public QAbstractButton {
 public:
  static constexpr int side = 32;

  IconButton(QString symbol, QString label, QString help, bool enabled, std::function<void()> action,
             QWidget* parent = nullptr);

  const QString symbol;
  const QString label;
  const QString help;
  const bool enabled;
  const std::function<void()> action;
  bool hovering = false;

  QSize sizeHint() const override { return {side, side}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

}  // namespace tessaly::support

#pragma once
// The session panel's desktop on Qt: floating panel windows, and the
// screens' available areas in QGuiApplication::screens() order, the primary
// screen being the main one. Converts between Qt's coordinates (y downward
// from the top of the virtual desktop) and the panel's upward ones, whose
// origin is the bottom left corner of the primary screen.

#include "TessalyCore/Features/PanelDesktop.h"

#include <QRect>

namespace tessaly::support {

class QtPanelDesktop final : public PanelDesktop {
 public:
  std::unique_ptr<PanelWindow> makeWindow(std::shared_ptr<PanelModel> model) override;
  std::vector<UpwardRect> visibleFrames() const override;
  std::optional<UpwardRect> mainVisibleFrame() const override;

  // The bottom edge of the primary screen in Qt's coordinates (0 without one):
  // the line both conversions mirror about.
  static int axis();
  static UpwardRect upward(const QRect& rect);
  // Rounded to whole pixels.
  static QRect screen(const UpwardRect& rect);
};

}  // namespace tessaly::support

#pragma once
// What the session panel controller needs of the desktop: a panel window
// that hosts the panel's view, and the screens it may stand on. Frames are
// in upward screen coordinates (UpwardRect.h). Main queue only.

#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Features/UpwardRect.h"

namespace tessaly {

class PanelModel;
class PanelWindow;

class PanelDesktop {
 public:
  virtual ~PanelDesktop() = default;

  // A new, hidden panel window whose content shows `model`. The window may
  // keep the model alive; it never calls into the controller but through
  // the model's actions.
  virtual std::unique_ptr<PanelWindow> makeWindow(std::shared_ptr<PanelModel> model) = 0;
  // The visible frame of each screen (without panels and docks), in the
  // system's order of screens.
  virtual std::vector<UpwardRect> visibleFrames() const = 0;
  // The visible frame of the main screen; none without screens.
  virtual std::optional<UpwardRect> mainVisibleFrame() const = 0;
};

}  // namespace tessaly

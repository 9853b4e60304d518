#pragma once
// One floating session panel window, as the panel controller drives it. The
// toolkit side implements it; frames are in upward screen coordinates
// (UpwardRect.h). Main queue only.

#include <functional>
#include <optional>

#include "TessalyCore/Features/UpwardRect.h"

namespace tessaly {

class PanelWindow {
 public:
  virtual ~PanelWindow() = default;

  // The size the window's content asks for; none when it has no content.
  virtual std::optional<UpwardSize> fittingSize() = 0;
  // The window's frame as it stands: after setFrame() the frame actually
  // applied (the toolkit may round it).
  virtual UpwardRect frame() const = 0;
  virtual bool isVisible() const = 0;
  // Moves and sizes the window and redraws it. Moves the window system
  // reports while this runs are the controller's own and not reported;
  // some window systems report the move again later (see onMoved).
  virtual void setFrame(const UpwardRect& frame) = 0;
  // Shows the window above others without taking the keyboard or
  // activating the application.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  // Lets the window take the keyboard (for the composer).
  virtual void makeKey() = 0;
  // Called with the window's frame after each move: the user's dragging, and
  // late reports of earlier moves, the controller's own among them.
  virtual void setOnMoved(std::function<void(const UpwardRect&)> handler) = 0;
};

}  // namespace tessaly

#pragma once
// The one window of the support application, as the application drives it.

namespace tessaly::support {

class SupportWindow {
 public:
  virtual ~SupportWindow() = default;
  // Shows the window, makes it the active one and brings it to the front
  // (centred the first time).
  virtual void present() = 0;
  // Hides the window; it can be shown again.
  virtual void hide() = 0;
  // Minimises the window: it stays among the desktop's open windows.
  virtual void minimize() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  // The desktop's alert sound.
  virtual void beep() = 0;
};

}  // namespace tessaly::support

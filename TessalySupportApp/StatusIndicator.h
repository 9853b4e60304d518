#pragma once
// What shows outside the window that a viewer is in control: an item in the
// desktop's tray with a small menu, and a badge on the launcher icon.

#include <functional>

namespace tessaly::support {

class StatusIndicator {
 public:
  virtual ~StatusIndicator() = default;

  struct Commands {
    std::function<void()> showWindow;
    std::function<void()> stopSession;
    std::function<void()> quitNow;
  };

  // Creates the tray item with its menu; nothing when it exists already.
  virtual void showItem(Commands commands) = 0;
  // Removes the tray item when there is one.
  virtual void removeItem() = 0;
  virtual bool hasItem() const = 0;
  // Shows or clears the launcher badge.
  virtual void setBadge(bool on) = 0;
  // Whether the desktop has a tray the item would show in (many have none).
  virtual bool trayAvailable() const = 0;
};

}  // namespace tessaly::support

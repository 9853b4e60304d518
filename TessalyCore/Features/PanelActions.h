#pragma once
// What the session panel's view can ask of the outside world. The
// controller fills in a fresh set each time it shows the panel.

#include <functional>
#include <string>

namespace tessaly {

struct PanelActions {
  // The user ends the session from the panel.
  std::function<void()> disconnect = [] {};
  // Sends a composed message; empty when messages are unavailable.
  std::function<void(const std::string&)> send;
  // Opens the application's main window; empty when the panel offers no such button.
  std::function<void()> open;
  // The content changed size: the window must be refitted.
  std::function<void()> resized = [] {};
  // The composer wants typing: the panel's window must take the keyboard.
  std::function<void()> focusText = [] {};
};

}  // namespace tessaly

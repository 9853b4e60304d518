#pragma once
// The seam to the black screen on the desktop: black covers over the
// displays, with a note for the person at the computer, and the local
// keyboard and mouse taken away from every other program while they are
// up. The host's own synthetic input (the viewer's, lock-screen typing)
// keeps flowing. The person at the computer ends it with the end chord
// (BlackScreenFilter): the backend takes the covers and the grab away at
// once by itself, then reports it.
//
// The Linux backend (TessalyLinux/ScreenCoverX11) has its own X
// connection and thread; tests of the logic use a fake.
//
// Threads: start(), stop() and windowIDs() may be called from any thread and
// block for round trips to the display server; the events come on the
// backend's own thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

class ScreenCover {
 public:
  struct Events {
    // The person pressed the end chord; covers and grab are gone already.
    std::function<void()> escaped;
    // The displays changed and the covers were rebuilt (new window IDs).
    std::function<void()> windowsChanged;
  };

  // The note on each cover.
  static constexpr const char* note =
      "This computer is being used remotely.   Press Ctrl+Alt+Super+B to end.";

  virtual ~ScreenCover() = default;

  // Set once, before the first start().
  virtual void setEvents(Events events) = 0;
  // Covers display `only` (a display ID of the display server), or every
  // display when none is given or no display has that ID, and takes the
  // local input. False when the local input cannot be taken (another
  // program holds it): nothing is shown and nothing is held then.
  virtual bool start(std::optional<uint32_t> only) = 0;
  // Takes the covers away and gives the input back; nothing when off.
  virtual void stop() = 0;
  // The covers' window IDs, in display order; empty while off.
  virtual std::vector<uint32_t> windowIDs() = 0;
};

}  // namespace tessaly

#pragma once
// A system tray as the freedesktop.org tray specification has it, for tests:
// owns the tray selection of screen 0 of an X display, announces itself with
// MANAGER, and counts the icons that ask to be docked.

#include <string>

namespace tessaly::test {

class TrayHost {
 public:
  explicit TrayHost(const std::string& display);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The selection is this tray's.
  bool ok() const { return window_ != 0; }
  // The dock requests so far.
  int docked();

 private:
  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  unsigned long opcode_ = 0;
  int docked_ = 0;
};

}  // namespace tessaly::test

#pragma once
// The host's own login item: the XDG autostart entry
// <config home>/autostart/pellora.desktop, which desktop sessions read at
// log-in to start the program again.
//
// enabled: the entry starts this very program (its Exec is ours), and is
//   neither hidden (Hidden=true) nor switched off
//   (X-GNOME-Autostart-enabled=false);
// disabled: no entry, a hidden or switched-off one, or one that starts
//   another program;
// requiresApproval: never on Linux;
// unavailable: there is no config folder.

#include <filesystem>
#include <string>

namespace tessaly {

struct LoginItem {
  enum class State { enabled, requiresApproval, disabled, unavailable };

  // Where the entry lives and which program it starts; the defaults are
  // AppFolders::configHome() and this process's executable.
  struct Place {
    std::filesystem::path configHome;
    std::filesystem::path program;
    static Place current();
  };

  static State state() { return state(Place::current()); }
  static State state(const Place& place);

  // Writes the entry (on) or removes it (off; only an entry whose Exec
  // starts this program, hidden or not). Does nothing when
  // unavailable; throws std::filesystem::filesystem_error when the entry
  // cannot be written or removed.
  static void set(bool on) { set(on, Place::current()); }
  static void set(bool on, const Place& place);

  // The entry's file.
  static std::filesystem::path entryPath(const Place& place);
  // The Exec value that starts `program`: quoted where the Desktop Entry
  // rules ask for it, then escaped as a desktop-file string.
  static std::string execValue(const std::filesystem::path& program);
};

}  // namespace tessaly

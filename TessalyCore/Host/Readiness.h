#pragma once
// The readiness checklist of a computer that is to be reached while nobody
// sits at it: the facts (`collect`), the fixed list of items they give
// (`evaluate`), the list as text (`report`) and whether anything needs the
// user (`allClear`).
//
// Three facts come from the system: whether the root file system lies on an
// encrypted layer (findmnt, then lsblk), whether a display manager (GDM,
// LightDM, SDDM) logs a user in automatically (its settings under /etc), and
// whether the desktop locks the screen soon after the screen saver starts
// (gsettings, org.gnome.desktop.screensaver). The caller gives the rest.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Host/ReadinessFacts.h"
#include "TessalyCore/Host/ReadinessItem.h"
#include "TessalyCore/Platform/ProcessRunner.h"

namespace tessaly {

struct Readiness {
  // Runs the system tools one after another and waits for each: call it on
  // a queue that may block (the global queue), never on the main queue.
  // `etc` is where the display managers' settings are read.
  static ReadinessFacts collect(bool keepAwake, bool internetRoute, bool screenRecording, bool accessibility,
                                ProcessRunner& runner, const LoginItem::Place& loginItem = LoginItem::Place::current(),
                                const std::filesystem::path& etc = "/etc");

  static std::vector<ReadinessItem> evaluate(const ReadinessFacts& facts);
  static std::string report(const std::vector<ReadinessItem>& items);
  static bool allClear(const std::vector<ReadinessItem>& items);

  // lsblk's TYPE column for the root's device and the layers below it:
  // true with a "crypt" layer, false with layers and none of them "crypt",
  // nothing without an answer.
  static std::optional<bool> parseFileVault(std::string_view lsblkTypes);
  // gsettings' answers for "lock-enabled" and "lock-delay" ("uint32 30"):
  // locking off gives false, a delay up to 60 seconds true, a longer one
  // false, anything else nothing.
  static std::optional<bool> parseScreenLock(std::string_view lockEnabled, std::string_view lockDelay);
  // Whether a display manager's settings under `etc` log a user in
  // automatically; nothing when no display manager's settings are there.
  static std::optional<bool> automaticLogin(const std::filesystem::path& etc);
};

}  // namespace tessaly

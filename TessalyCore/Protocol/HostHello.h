#pragma once
// "hello": what this host offers the viewer, its displays and its state,
// sent once a viewer is signed in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/WireProtocol.h"

namespace tessaly {

struct HostHello {
  // What decides the capability words of one recipient.
  struct Facts {
    // A watcher rather than the primary viewer.
    bool watcher = false;
    // Signed in with the temporary password.
    bool guest = false;
    bool accessibilityTrusted = false;
    // System audio can be captured.
    bool systemAudio = false;
    // The printing system lists at least one printer.
    bool printerListed = false;
    // The application allows typing at the lock screen.
    bool unlockAllowed = false;
    size_t displayCount = 0;
    // Extra screen tracks on the viewer's connection.
    size_t extraScreenTracks = 0;
  };

  std::string t = "hello";
  int64_t v = WireProtocol::version;
  std::string platform = "macos";
  std::vector<std::string> caps{};
  std::vector<DisplayInfo> displays{};
  // The display shown now, 0 for all screens.
  uint32_t display = 0;
  bool locked = false;
  // "admin" for the primary viewer, "watcher" for a watcher.
  std::optional<std::string> role{};
  // The recipient holds control.
  std::optional<bool> control{};

  HostHello(std::vector<std::string> caps, std::vector<DisplayInfo> displays, uint32_t display, bool locked,
            std::optional<std::string> role = std::nullopt, std::optional<bool> control = std::nullopt);

  // The capability words for one recipient, in the order viewers expect.
  static std::vector<std::string> capabilities(const Facts& facts);

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("v", v);
    f("platform", platform);
    f("caps", caps);
    f("displays", displays);
    f("display", display);
    f("locked", locked);
    f("role", role);
    f("control", control);
  }
};

}  // namespace tessaly

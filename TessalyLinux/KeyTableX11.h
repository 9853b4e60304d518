#pragma once
// Where each of the viewer's keys sits on an X keyboard: the XKB name of the
// physical key (the position the browser's key code names, "AC01" for
// "KeyA"), and the keysym that key gives on a US layout, for servers whose
// keymap has no key of that name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaly {

struct KeyTableX11 {
  KeyTableX11() = delete;

  struct Entry {
    std::string_view xkbName;  // at most four characters
    uint32_t keysym;
  };

  // The entry for the viewer's key name; none for a key the table lacks.
  static std::optional<Entry> find(std::string_view domCode);
};

}  // namespace tessaly

#pragma once
// One signed-in viewer as the roster lists it.

#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct RosterViewer {
  // "admin" for the primary viewer, the session ID for a watcher.
  std::string id{};
  std::string name{};
  // "admin" or "watcher".
  std::string role{};

  template <class V>
  void fields(V& f) {
    f("id", id);
    f("name", name);
    f("role", role);
  }

  bool operator==(const RosterViewer&) const = default;
};

}  // namespace tessaly

#pragma once
// "power-result": the answer to a viewer's "power" command.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct PowerResultMessage {
  std::string t{};
  // The viewer's text exactly as it came ("" when it sent none).
  std::string action{};
  bool ok = false;
  // Why not: "bad-action", "needs-accessibility" or "failed"; absent when ok.
  std::optional<std::string> reason{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("action", action);
    f("ok", ok);
    f("reason", reason);
  }
};

}  // namespace tessaly

#pragma once
// "unlock-result": the answer to one "unlock" command.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/UnlockResult.h"

namespace tessaly {

struct UnlockResultMessage {
  std::string t{};
  bool ok = false;
  // Absent for "ok"; otherwise the result's wire name.
  std::optional<std::string> reason{};

  static UnlockResultMessage of(UnlockResult result) {
    if (result == UnlockResult::ok) return {"unlock-result", true, std::nullopt};
    return {"unlock-result", false, std::string(rawValue(result))};
  }

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("ok", ok);
    f("reason", reason);
  }
};

}  // namespace tessaly

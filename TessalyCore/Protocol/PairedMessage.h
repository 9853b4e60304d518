#pragma once
// "paired": the new paired device's credentials.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct PairedMessage {
  std::string t{};
  std::string id{};
  // URL-safe Base64 without padding.
  std::string key{};
  // The device's relay viewer token, when one was obtained.
  std::optional<std::string> token{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("id", id);
    f("key", key);
    f("token", token);
  }
};

}  // namespace tessaly

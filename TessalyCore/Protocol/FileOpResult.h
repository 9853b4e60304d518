#pragma once
// "file-op-result": the answer to "file-op".

#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct FileOpResult {
  std::string t{};
  // The operation and the path as the viewer gave them.
  std::string op{};
  std::string path{};
  // The resulting item's name after a successful "mkdir" or "rename".
  std::optional<std::string> name{};
  bool ok = false;
  // The failure word when it did not succeed.
  std::optional<std::string> code{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("op", op);
    f("path", path);
    f("name", name);
    f("ok", ok);
    f("code", code);
  }
};

}  // namespace tessaly

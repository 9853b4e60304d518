#pragma once
// A step or the failure of a file transfer, listing or print job:
// "file-ready", "file-ok", "file-error", "file-start" or "print-ok".
//
// Members per kind: "file-ready" `tid`; "file-ok" `tid`, `name` (stored
// name); "file-start" `tid`, `name`, `size`; "print-ok" `tid`, `name` (the
// printer); "file-error" `tid` (0 when it belongs to no transfer), `code`.

#include <cstdint>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct FileEvent {
  std::string t{};
  int64_t tid = 0;
  std::optional<std::string> name{};
  std::optional<int64_t> size{};
  std::optional<std::string> sha{};
  // The failure word of "file-error".
  std::optional<std::string> code{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("tid", tid);
    f("name", name);
    f("size", size);
    f("sha", sha);
    f("code", code);
  }
};

}  // namespace tessaly

#pragma once
// One entry of a folder listing.

#include <cstdint>
#include <string>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct FileEntry {
  std::string name{};
  // The entry is a folder.
  bool dir = false;
  // Bytes; 0 when unknown.
  int64_t size = 0;
  // Last modification, milliseconds since 1970; 0 when unknown.
  double modified = 0;

  template <class V>
  void fields(V& f) {
    f("name", name);
    f("dir", dir);
    f("size", size);
    f("modified", modified);
  }

  bool operator==(const FileEntry&) const = default;
};

}  // namespace tessaly

#pragma once
// "files": the answer to "file-list".

#include <string>
#include <vector>

#include "TessalyCore/Protocol/FileEntry.h"
#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct FileListing {
  std::string t{};
  // The path as the viewer gave it, empty when it gave none.
  std::string path{};
  std::vector<FileEntry> entries{};
  // The folder holds more entries than were listed.
  bool more = false;

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("path", path);
    f("entries", entries);
    f("more", more);
  }
};

}  // namespace tessaly

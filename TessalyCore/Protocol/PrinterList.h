#pragma once
// "printers": the answer to "printers".

#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct PrinterList {
  std::string t{};
  // In the order the printing system lists them.
  std::vector<std::string> names{};
  // Absent when there is no default printer.
  std::optional<std::string> defaultName{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("names", names);
    f("defaultName", defaultName);
  }
};

}  // namespace tessaly

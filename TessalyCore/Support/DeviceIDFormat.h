#pragma once
// Grouping of IDs and codes for display: "123456789" with size 3 reads
// "123 456 789".

#include <string>
#include <string_view>

namespace tessaly {

struct DeviceIDFormat {
  // Runs of `size` user-perceived characters from the start (the last may be
  // shorter) joined by single blanks; a size below 1 gives the text unchanged.
  static std::string grouped(std::string_view text, int size);
};

}  // namespace tessaly

#pragma once
// What one ended viewer session used of the link.

#include <string>

namespace tessaly {

struct SessionUsage {
  // The bytes and the route of one ended session.
  struct Totals {
    double bytesOut = 0;
    double bytesIn = 0;
    std::string route;
    bool operator==(const Totals&) const = default;
  };
};

}  // namespace tessaly

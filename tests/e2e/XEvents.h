#pragma once
// Reading what an X client of the test received, for the end-to-end tests.

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../Platform/Linux/XEventClient.h"

namespace tessaly::test {

// The events of `client` until one starts with `prefix` (within 10 s); the
// texts passed over are added to `seen`.
inline std::optional<std::string> nextEvent(XEventClient& client, const std::string& prefix,
                                            std::vector<std::string>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = client.next(std::chrono::milliseconds(500));
    if (!e) continue;
    if (e->rfind(prefix, 0) == 0) return e;
    seen.push_back(*e);
  }
  return std::nullopt;
}

// The "x,y" of an event's text ("press 3 at 1439,270" → {1439, 270}).
inline std::pair<int, int> pointOf(const std::string& event) {
  int x = -1, y = -1;
  auto at = event.find(',');
  if (at == std::string::npos) return {x, y};
  while (at > 0 && event[at - 1] >= '0' && event[at - 1] <= '9') --at;
  std::sscanf(event.c_str() + at, "%d,%d", &x, &y);
  return {x, y};
}

// The pointer's arrival near (`x`, `y`): the first motion event within
// `slack` pixels of it, passing over the moves on the way.
inline std::optional<std::string> moveNear(XEventClient& client, int x, int y, int slack,
                                           std::vector<std::string>& seen) {
  for (;;) {
    auto e = nextEvent(client, "move ", seen);
    if (!e) return std::nullopt;
    auto [ex, ey] = pointOf(*e);
    if (std::abs(ex - x) <= slack && std::abs(ey - y) <= slack) return e;
    seen.push_back(*e);
  }
}

inline std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + "; ";
  return out;
}

}  // namespace tessaly::test

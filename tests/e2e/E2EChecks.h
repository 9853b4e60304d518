#pragma once
// Small checks the end-to-end tests share.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly::test {

// The folder of the viewer page and its driver.
inline const std::filesystem::path e2eDir = TESSALY_E2E_DIR;

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The strings of a JSON list, "?" for an item that is none.
inline std::vector<std::string> strings(const json::Value& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : "?");
  return out;
}

// Whether a sampled [r, g, b] is near 0xRRGGBB (video coding moves colours a little).
inline bool near(const json::Value& sample, unsigned long rgb) {
  if (!sample.is_array() || sample.size() != 3) return false;
  const int want[3] = {int(rgb >> 16) & 0xFF, int(rgb >> 8) & 0xFF, int(rgb) & 0xFF};
  for (int c = 0; c < 3; ++c)
    if (!sample[c].is_number() || std::abs(sample[c].get<int>() - want[c]) > 40) return false;
  return true;
}

// Whether `check` comes true within `limit`, asked every 20 ms.
inline bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tessaly::test

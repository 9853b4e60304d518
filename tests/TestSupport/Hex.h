#pragma once
// Hexadecimal text of bytes and back, for known-answer tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::test {

inline std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

inline std::vector<uint8_t> unhex(std::string_view text) {
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(value(text[i]) * 16 + value(text[i + 1])));
  return out;
}

}  // namespace tessaly::test

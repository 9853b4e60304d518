#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOfUrlSafe(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string Base64URL::encodeStandard(const uint8_t* data, size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += kStandard[(n >> 6) & 63];
    out += kStandard[n & 63];
  }
  size_t rest = size - i;
  if (rest == 1) {
    uint32_t n = uint32_t(data[i]) << 16;
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kStandard[(n >> 18) & 63];
    out += kStandard[(n >> 12) & 63];
    out += kStandard[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64URL::encode(const uint8_t* data, size_t size) {
  std::string s = encodeStandard(data, size);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

std::optional<Bytes> Base64URL::decode(std::string_view text) {
  for (char c : text) {
    if (valueOfUrlSafe(c) < 0) return std::nullopt;
  }
  // After padding to a multiple of four, a group with a single character
  // (length 1 more than a multiple of four) cannot be decoded.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = (acc << 6) | uint32_t(valueOfUrlSafe(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<Bytes> Base64URL::decodeStandard(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string urlSafe;
  urlSafe.reserve(text.size());
  for (char c : text.substr(0, text.size() - padding)) {
    if (c == '-' || c == '_') return std::nullopt;
    urlSafe += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  // A third padding character, or padding in the middle, is not URL-safe and
  // fails below.
  return decode(urlSafe);
}

}  // namespace tessaly

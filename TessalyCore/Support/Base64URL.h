#pragma once
// URL-safe Base64 without padding: nonces, proofs, tokens, setup codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

using Bytes = std::vector<uint8_t>;

struct Base64URL {
  static std::string encode(const uint8_t* data, size_t size);
  static std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }
  static std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Nothing when the text holds anything but A-Z a-z 0-9 - _ or has an
  // impossible length; padding is refused.
  static std::optional<Bytes> decode(std::string_view text);

  // Standard Base64 with padding (the pointer image is the one value that
  // travels in this form).
  static std::string encodeStandard(const uint8_t* data, size_t size);
  static std::string encodeStandard(const Bytes& bytes) { return encodeStandard(bytes.data(), bytes.size()); }
  // Standard Base64 with its padding required (a length that is a multiple
  // of four); nothing for any other character, white space included.
  static std::optional<Bytes> decodeStandard(std::string_view text);
};

}  // namespace tessaly

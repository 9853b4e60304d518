#pragma once
// One binary frame of the "file" data channel, both directions:
//
//   offset 0, 4 bytes  transfer id, unsigned big-endian (its low 32 bits)
//   offset 4, 1 byte   kind: 0 data, 1 end
//   offset 5, rest     data: the next bytes of the file (may be empty);
//                      end: the file's SHA-256 as hexadecimal UTF-8 text
//
// A frame has 5 to 65536 bytes. Plain functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct FileFrame {
  enum class Kind : uint8_t { data = 0, end = 1 };

  static constexpr size_t headerBytes = 5;
  static constexpr size_t maxBytes = 65536;

  struct Parsed {
    int64_t tid = 0;  // 0 ... 4294967295
    Kind kind = Kind::data;
    std::string payload;
    bool operator==(const Parsed&) const = default;
  };

  // The low 32 bits of `tid`, the kind byte, then the payload.
  static std::string make(int64_t tid, Kind kind, std::string_view payload);
  // Nothing for fewer than 5 or more than 65536 bytes, or a kind byte other
  // than 0 and 1.
  static std::optional<Parsed> parse(std::string_view frame);
};

}  // namespace tessaly

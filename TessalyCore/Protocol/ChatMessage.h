#pragma once
// "chat": a chat line typed by the person at the computer.

#include <cstddef>
#include <string>
#include <string_view>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct ChatMessage {
  // A chat line, either way, is at most this many bytes of UTF-8.
  static constexpr size_t maxBytes = 4000;

  std::string t{};
  std::string text{};

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("text", text);
  }

  // Whether a line may be sent or taken: not empty and, as it goes out,
  // within maxBytes. Encoding replaces each byte that is not UTF-8 with a
  // 3-byte replacement character, so such bytes count three times.
  static bool fits(std::string_view line);
  // The UTF-8 bytes of the line as it goes out.
  static size_t encodedSize(std::string_view line);
};

}  // namespace tessaly

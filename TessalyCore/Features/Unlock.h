#pragma once
// The rules of a password typed at the lock screen: what may be typed, how
// it is cut into keystrokes, and how its copies are wiped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

struct Unlock {
  // The longest password, in user-perceived characters.
  static constexpr size_t maxLength = 128;
  // Pause after each character, and before Return.
  static constexpr Duration perCharacter = std::chrono::milliseconds(12);
  static constexpr Duration beforeReturn = std::chrono::milliseconds(80);

  // Not empty, at most maxLength characters, no C0 control and no DEL.
  static bool valid(std::string_view text);
  // The text as keystrokes: one entry per user-perceived character, each
  // with its Unicode scalars.
  static std::vector<std::u32string> keystrokes(std::string_view text);
  // Overwrites the text's bytes with zeros and empties it.
  static void wipe(std::string& text);
  static void wipe(std::u32string& text);
};

}  // namespace tessaly

#include "TessalyCore/Features/Unlock.h"

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// Stores that the compiler may not leave out because the text goes next.
template <class C>
void zero(std::basic_string<C>& text) {
  volatile C* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace

bool Unlock::valid(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // Every control below 32 and DEL is one byte in UTF-8.
    if (c < 32 || c == 127) return false;
  }
  return UnicodeText::characterCount(text) <= maxLength;
}

std::vector<std::u32string> Unlock::keystrokes(std::string_view text) {
  std::vector<std::u32string> out;
  auto characters = UnicodeText::characters(text);
  out.reserve(characters.size());
  for (auto& character : characters) {
    out.push_back(UnicodeText::scalars(character));
    zero(character);
  }
  return out;
}

void Unlock::wipe(std::string& text) { zero(text); }
void Unlock::wipe(std::u32string& text) { zero(text); }

}  // namespace tessaly

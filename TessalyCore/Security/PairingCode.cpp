#include "TessalyCore/Security/PairingCode.h"

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

std::string PairingCode::generate() {
  std::string code;
  for (uint8_t b : AuthProof::randomBytes(length)) code += alphabet[b % 32];
  return code;
}

std::optional<std::string> PairingCode::normalize(std::string_view typed) {
  std::u32string kept;
  for (char32_t c : UnicodeText::scalars(UnicodeText::uppercased(typed))) {
    if (c == U'-' || UnicodeText::isWhitespace(c)) continue;
    if (c == U'O') c = U'0';
    if (c == U'I' || c == U'L') c = U'1';
    kept.push_back(c);
  }
  if (kept.size() != static_cast<size_t>(length)) return std::nullopt;
  std::string out;
  for (char32_t c : kept) {
    if (c > 0x7F || alphabet.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

std::string PairingCode::display(std::string_view code) {
  auto chars = UnicodeText::characters(code);
  if (chars.size() != static_cast<size_t>(length)) return std::string(code);
  std::string out;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i == 4) out += '-';
    out += chars[i];
  }
  return out;
}

Bytes PairingCode::key(std::string_view code, std::string_view deviceId, std::string_view hostNonce) {
  const std::string salt = "QZ2-pair|" + std::string(deviceId) + "|" + std::string(hostNonce);
  return PasswordHasher::derive(code, Bytes(salt.begin(), salt.end()), iterations);
}

}  // namespace tessaly

#pragma once
// The eight-symbol code of a pairing window, from a 32-symbol alphabet
// without I, L, O and U, which typed text may carry grouped ("ABCD-EFGH"),
// in lower case, with blanks, and with O, I or L for 0 and 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct PairingCode {
  static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  static constexpr int length = 8;
  static constexpr uint32_t iterations = 200000;

  // Eight secure random bytes, each mapped to the symbol at byte mod 32.
  static std::string generate();
  // Upper-cased, white space and "-" removed, O read as 0 and I, L as 1;
  // nothing unless exactly eight alphabet symbols remain.
  static std::optional<std::string> normalize(std::string_view typed);
  // "ABCD-EFGH" for eight characters; anything else unchanged.
  static std::string display(std::string_view code);
  // PBKDF2-HMAC-SHA256 of the code as given, salt "QZ2-pair|" deviceId "|"
  // hostNonce, 200000 iterations: 32 bytes.
  static Bytes key(std::string_view code, std::string_view deviceId, std::string_view hostNonce);
};

}  // namespace tessaly

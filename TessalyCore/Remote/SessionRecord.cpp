#include "TessalyCore/Remote/SessionRecord.h"

#include <cctype>
#include <cstdio>

#include "TessalyCore/Remote/WholeNumber.h"
#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

double SessionRecord::duration(double now) const {
  const double seconds = ((end ? *end : now) - start) / 1000;
  if (std::isnan(seconds) || seconds < 0) return 0;
  constexpr double limit = static_cast<double>(std::numeric_limits<int64_t>::max());
  return seconds > limit ? limit : seconds;
}

std::string SessionRecord::newId() {
  Bytes b = Crypto::randomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool SessionRecord::isUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace tessaly

#include "TessalyCore/Security/TempPassword.h"

#include <algorithm>
#include <limits>

#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

TempPassword::TempPassword(std::string value, Date now, bool fixed)
    : value(std::move(value)), expires(fixed ? Date::distantFuture() : now + lifetime), isFixed(fixed) {}

std::string TempPassword::generate() {
  std::string out;
  while (out.size() < static_cast<size_t>(length)) {
    const uint8_t b = Crypto::randomBytes(1)[0];
    if (b >= 240) continue;
    out += static_cast<char>('0' + b % 10);
  }
  return out;
}

std::optional<std::string> TempPassword::normalize(std::string_view typed) {
  std::u32string kept;
  for (char32_t c : UnicodeText::scalars(typed)) {
    if (c == U'-' || UnicodeText::isWhitespace(c)) continue;
    kept.push_back(c);
  }
  std::string rest = UnicodeText::utf8(kept);
  if (rest.size() != static_cast<size_t>(length)) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return rest;
}

std::string TempPassword::display(std::string_view value) {
  auto chars = UnicodeText::characters(value);
  if (chars.size() != 6) return std::string(value);
  return chars[0] + chars[1] + chars[2] + " " + chars[3] + chars[4] + chars[5];
}

Bytes TempPassword::key(std::string_view password, std::string_view deviceId, std::string_view hostNonce) {
  const std::string salt = "QZ2-temp|" + std::string(deviceId) + "|" + std::string(hostNonce);
  return PasswordHasher::derive(password, Bytes(salt.begin(), salt.end()), iterations);
}

void TempPassword::rotate(Date now) {
  value = generate();
  expires = isFixed ? Date::distantFuture() : now + lifetime;
  failures = 0;
}

void TempPassword::recordFailure(Date now) {
  if (failures < std::numeric_limits<int64_t>::max()) ++failures;
  if (failures < maxFailures) return;
  if (!isFixed) {
    value = generate();
    expires = now + lifetime;
  }
  failures = 0;
  lockedUntil = now + cooldown;
}

bool TempPassword::isUsable(Date now) const {
  return now < expires && (!lockedUntil || *lockedUntil <= now);
}

double TempPassword::lockRemaining(Date now) const {
  if (!lockedUntil) return 0;
  return std::max(0.0, *lockedUntil - now);
}

bool TempPassword::matches(std::string_view typed) const {
  auto normalized = normalize(typed);
  if (!normalized) return false;
  return PasswordHasher::constantTimeEqual(Bytes(normalized->begin(), normalized->end()), Bytes(value.begin(), value.end()));
}

}  // namespace tessaly

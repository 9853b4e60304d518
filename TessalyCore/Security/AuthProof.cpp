#include "TessalyCore/Security/AuthProof.h"

#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

namespace {

bool isUrlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool allUrlSafe(std::string_view s) {
  for (char c : s) {
    if (!isUrlSafe(c)) return false;
  }
  return true;
}

bool isNonce(std::string_view s) { return s.size() >= 16 && s.size() <= 64 && allUrlSafe(s); }

bool isFingerprint(const std::optional<std::string>& s) {
  if (!s || s->size() != 64) return false;
  for (char c : *s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string_view AuthProof::rawValue(Role role) { return role == Role::host ? "host" : "viewer"; }

std::string_view AuthProof::rawValue(Mode mode) {
  switch (mode) {
    case Mode::device:
      return "device";
    case Mode::pair:
      return "pair";
    case Mode::owner:
      return "owner";
    case Mode::temp:
      return "temp";
  }
  return "";
}

std::optional<AuthProof::Role> AuthProof::role(std::string_view text) {
  if (text == "host") return Role::host;
  if (text == "viewer") return Role::viewer;
  return std::nullopt;
}

std::optional<AuthProof::Mode> AuthProof::mode(std::string_view text) {
  for (Mode m : {Mode::device, Mode::pair, Mode::owner, Mode::temp}) {
    if (text == rawValue(m)) return m;
  }
  return std::nullopt;
}

std::optional<AuthProof::Context> AuthProof::Context::make(Mode mode, std::string credentialId, std::string deviceId,
                                                           std::string hostNonce, std::string viewerNonce,
                                                           std::optional<std::string> hostFingerprint,
                                                           std::optional<std::string> viewerFingerprint) {
  if (!DeviceIdentity::isValid(deviceId) && !DeviceIdentity::isSupportCode(deviceId)) return std::nullopt;
  if (mode == Mode::device) {
    if (credentialId.size() != 22 || !allUrlSafe(credentialId)) return std::nullopt;
  } else if (credentialId != "-") {
    return std::nullopt;
  }
  if (!isNonce(hostNonce) || !isNonce(viewerNonce)) return std::nullopt;
  if (!isFingerprint(hostFingerprint) || !isFingerprint(viewerFingerprint)) return std::nullopt;
  Context c;
  c.mode_ = mode;
  c.credentialId_ = std::move(credentialId);
  c.deviceId_ = std::move(deviceId);
  c.hostNonce_ = std::move(hostNonce);
  c.viewerNonce_ = std::move(viewerNonce);
  c.hostFingerprint_ = std::move(*hostFingerprint);
  c.viewerFingerprint_ = std::move(*viewerFingerprint);
  return c;
}

std::string AuthProof::message(Role role, const Context& c) {
  std::string m = "QZ2|";
  m += rawValue(c.mode());
  m += '|';
  m += rawValue(role);
  for (const std::string* part : {&c.deviceId(), &c.credentialId(), &c.hostNonce(), &c.viewerNonce(),
                                  &c.hostFingerprint(), &c.viewerFingerprint()}) {
    m += '|';
    m += *part;
  }
  return m;
}

std::string AuthProof::compute(const Bytes& key, Role role, const Context& context) {
  return Base64URL::encode(Crypto::hmacSha256(key, message(role, context)));
}

bool AuthProof::verify(std::string_view proof, const Bytes& key, Role role, const Context& context) {
  auto given = Base64URL::decode(proof);
  if (!given || given->size() != 32) return false;
  return Crypto::constantTimeEqual(*given, Crypto::hmacSha256(key, message(role, context)));
}

Bytes AuthProof::randomBytes(size_t count) { return Crypto::randomBytes(count); }

std::string AuthProof::randomNonce() { return Base64URL::encode(randomBytes(16)); }

Bytes AuthProof::randomKey() { return randomBytes(32); }

Bytes AuthProof::defaultOwnerModeKey() {
  return Bytes{0xf2, 0xaf, 0xe0, 0x69, 0x27, 0xa8, 0x82, 0x5c, 0x3a, 0xcc, 0xc5, 0xf2, 0x7f, 0x63, 0xda, 0x08,
               0x36, 0xa6, 0xab, 0x60, 0x79, 0xe5, 0xdd, 0xef, 0x3d, 0x53, 0xe5, 0x01, 0x18, 0x24, 0x2d, 0x8e};
}

}  // namespace tessaly

#pragma once
// The mutual proof of a viewer session and the host's source of secure random
// values.
//
// Host and viewer share a 32-byte key chosen by how the viewer signs in (a
// paired device's key, or a key derived from the pairing code, the temporary
// password or a watch code). Each side sends an HMAC-SHA256 over one text
// naming the mode, its own role, the host's ID, the credential, both nonces
// and both DTLS fingerprints, so a proof holds for one connection, one pair
// of nonces and one direction only:
//
//   "QZ2|" mode "|" role "|" deviceId "|" credentialId "|" hostNonce "|"
//   viewerNonce "|" hostFingerprint "|" viewerFingerprint
//
// Everything here is a pure function (apart from the random source) and may
// run on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

struct AuthProof {
  enum class Role { host, viewer };
  enum class Mode { device, pair, owner, temp };

  static std::string_view rawValue(Role role);
  static std::string_view rawValue(Mode mode);
  // Exact, case-sensitive; anything else gives nothing.
  static std::optional<Role> role(std::string_view text);
  static std::optional<Mode> mode(std::string_view text);

  // What one proof is bound to. Exists only in valid form.
  class Context {
   public:
    // Nothing unless, in this order: deviceId is a device ID or a support
    // code; credentialId is 22 URL-safe characters for `device` and exactly
    // "-" for every other mode; each nonce is 16 to 64 URL-safe characters;
    // each fingerprint is present and 64 lower-case hex digits.
    static std::optional<Context> make(Mode mode, std::string credentialId, std::string deviceId,
                                       std::string hostNonce, std::string viewerNonce,
                                       std::optional<std::string> hostFingerprint,
                                       std::optional<std::string> viewerFingerprint);

    Mode mode() const { return mode_; }
    const std::string& credentialId() const { return credentialId_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::string& hostNonce() const { return hostNonce_; }
    const std::string& viewerNonce() const { return viewerNonce_; }
    const std::string& hostFingerprint() const { return hostFingerprint_; }
    const std::string& viewerFingerprint() const { return viewerFingerprint_; }

    bool operator==(const Context&) const = default;

   private:
    Context() = default;
    Mode mode_ = Mode::temp;
    std::string credentialId_, deviceId_, hostNonce_, viewerNonce_, hostFingerprint_, viewerFingerprint_;
  };

  // The text that a proof authenticates, as UTF-8 bytes.
  static std::string message(Role role, const Context& context);
  // 43 characters: URL-safe Base64 of the 32-byte HMAC.
  static std::string compute(const Bytes& key, Role role, const Context& context);
  // False unless the proof decodes to exactly 32 bytes that equal the HMAC
  // (compared in constant time).
  static bool verify(std::string_view proof, const Bytes& key, Role role, const Context& context);

  // From the system's secure generator; a failure stops the process.
  static Bytes randomBytes(size_t count);
  // 16 random bytes as URL-safe Base64: 22 characters.
  static std::string randomNonce();
  // 32 random bytes.
  static Bytes randomKey();

  // The key of owner sign-in: one fixed value of the protocol, derived from
  // no credential and shared by every host and viewer (SHA-256 of
  // "tessaly-owner-mode/1"; URL-safe Base64 8q_gaSeoglw6zMXyf2PaCDamq2B55d3vPVPlARgkLY4).
  // Hosts take the key from their settings (OwnerModeKey), where this is the default.
  static Bytes defaultOwnerModeKey();
};

}  // namespace tessaly

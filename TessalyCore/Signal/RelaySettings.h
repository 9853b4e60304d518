#pragma once
// One saved remote relay: its address in the user defaults
// ("remoteRelayURL") and its shared secret in a secret store
// ("relay-secret"), handed out as a RemoteRelay for the relay channel.
//
// The secret is never logged. Used from one thread at a time.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TessalyCore/Host/UserDefaults.h"
#include "TessalyCore/Security/RemoteRelay.h"
#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly {

class RelaySettings {
 public:
  static constexpr const char* addressKey = "remoteRelayURL";
  static constexpr const char* secretItem = "relay-secret";

  enum class SettingsError { badAddress, weakSecret };
  class Failure : public std::runtime_error {
   public:
    explicit Failure(SettingsError error);
    SettingsError error() const { return error_; }

   private:
    SettingsError error_;
  };

  RelaySettings(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SecretStoring> secrets);

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
  const std::shared_ptr<SecretStoring>& secrets() const { return secrets_; }

  // The saved relay: a stored address that is still a valid relay address
  // and a stored secret of at least 32 bytes; else nothing.
  std::optional<RemoteRelay> remote() const;

  // Checks the address (HostConfig::validRelayURL; else badAddress), then
  // the secret, trimmed (fewer than 32 UTF-8 bytes: weakSecret), writes the
  // secret and then the normalised address, and answers the saved relay.
  // Throws Failure, the store's write error (nothing written), or
  // std::runtime_error when the address could not be stored (the previous
  // secret is then put back, so the stored address keeps its own secret).
  RemoteRelay save(std::string_view address, std::string_view secret);

  // Forgets the saved relay: the secret, then the address.
  void clear();

  // The stored address as it is, or "".
  std::string savedAddress() const;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<SecretStoring> secrets_;
};

}  // namespace tessaly

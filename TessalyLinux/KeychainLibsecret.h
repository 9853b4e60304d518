#pragma once
// Keychain items in the Secret Service of the user's D-Bus session (GNOME
// Keyring, KeePassXC, ...), through libsecret. Each item carries the
// attributes "service" and "account" and lives in the default collection.
//
// Locked items are found but never unlocked here (that would prompt): they
// answer `locked`. Without a session bus or a Secret Service every call
// answers `notAvailable`. Calls block (a few milliseconds each).

#include "TessalyCore/Platform/Keychain.h"

namespace tessaly {

class KeychainLibsecret final : public Keychain {
 public:
  Lookup copy(const std::string& service, const std::string& account) override;
  KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
};

}  // namespace tessaly

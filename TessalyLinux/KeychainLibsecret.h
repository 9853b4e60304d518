#pragma once
// Keychain items in the Secret Service of the user's D-Bus session (GNOME
// Keyring, KeePassXC, ...), through libsecret. Each item carries the
// attributes "service" and "account" and lives in the default collection.
//
// Locked items are found but never unlocked here (that would prompt): they
// answer `locked`. Without a session bus or a Secret Service every call
// answers `notAvailable`. Calls block: a few milliseconds each, or as long
// as a prompt of the daemon stays open (such as "Choose password for new
// keyring" when it has no default keyring); cancel() ends them.

#include "TessalyCore/Platform/Keychain.h"

struct _GCancellable;

namespace tessaly {

class KeychainLibsecret final : public Keychain {
 public:
  KeychainLibsecret();
  ~KeychainLibsecret() override;
  KeychainLibsecret(const KeychainLibsecret&) = delete;
  KeychainLibsecret& operator=(const KeychainLibsecret&) = delete;

  Lookup copy(const std::string& service, const std::string& account) override;
  KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
  void cancel() override;

 private:
  // Handed to every call; once cancelled it stays so.
  _GCancellable* cancellable_;
};

}  // namespace tessaly

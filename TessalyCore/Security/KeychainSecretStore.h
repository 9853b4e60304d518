#pragma once
// Secret items as generic-password items of the system keychain (on Linux
// the Secret Service), one per account, all under one service name.
//
// A keychain item that refuses to be deleted is remembered in the settings
// store as a deletion tombstone: the string "keychainDeleted." service "."
// account holds the SHA-256 fingerprint of the bytes that remained, and reads
// of exactly those bytes answer nothing. Writing the account again (any
// bytes, even the same) clears the tombstone; so does a later delete that
// finds the item gone.
//
// Reads never fail: an error reads as nothing. Writes throw KeychainError
// with the keychain's status. Guarded by one lock per store, so operations of
// several threads on the same account are ordered.

#include <memory>
#include <mutex>
#include <string>

#include "TessalyCore/Host/UserDefaults.h"
#include "TessalyCore/Platform/Keychain.h"
#include "TessalyCore/Security/KeychainError.h"
#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly {

class KeychainSecretStore final : public SecretStoring {
 public:
  // `keychain`: the system's secret service (makeSystemKeychain()) or a fake.
  KeychainSecretStore(std::string service, std::shared_ptr<UserDefaults> defaults, std::shared_ptr<Keychain> keychain);

  const std::string& service() const { return service_; }
  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

  // SHA-256 of the bytes as 64 lower-case hex digits.
  static std::string fingerprint(const Bytes& bytes);
  // "keychainDeleted." + service + "." + account, nothing escaped.
  std::string tombstoneKey(const std::string& account) const;

  std::optional<Bytes> read(const std::string& account) override;
  void write(const std::string& account, const Bytes& bytes) override;
  // Deletes every matching item (at most 8 rounds), then looks again. Bytes
  // still there are logged (the account and status, never the bytes), hidden
  // behind a tombstone, and answered with false. When the keychain cannot be
  // reached to check, the answer is false too and any tombstone stays.
  bool remove(const std::string& account) override;
  void modify(const std::string& account, const Change& change) override;

 private:
  // The visible bytes: nothing when absent or hidden by a tombstone; the
  // keychain's status when it could not answer.
  struct Current {
    KeychainStatus status;
    std::optional<Bytes> bytes;
  };
  Current current(const std::string& account);
  void writeLocked(const std::string& account, const Bytes& bytes);

  std::string service_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<Keychain> keychain_;
  std::mutex mutex_;
};

}  // namespace tessaly

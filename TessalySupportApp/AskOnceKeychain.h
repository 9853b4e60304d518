#pragma once
// The user's secret store, asked until it first refuses. On a desktop
// without an unlocked keyring every call may end in a prompt ("Choose
// password for new keyring", "Unlock"), or fail after a D-Bus round trip:
// once the store has answered that it cannot be reached, is locked or
// refused to store, later calls of this run answer the same at once without
// asking it, so a person sees at most one prompt per run. The reason is
// logged once. Calls are serialised; callable from any thread. cancel()
// does not wait for the call in flight: it ends it, and the calls queued
// behind it answer at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "TessalyCore/Platform/Keychain.h"

namespace tessaly::support {

class AskOnceKeychain final : public Keychain {
 public:
  explicit AskOnceKeychain(std::shared_ptr<Keychain> store) : store_(std::move(store)) {}

  Lookup copy(const std::string& service, const std::string& account) override;
  KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
  void cancel() override;

  // The answer that closed the store for this run; none while it is asked.
  std::optional<KeychainStatus> refusal() const;

 private:
  // Notes `status` as the store's refusal when it is one.
  KeychainStatus noted(KeychainStatus status, bool adding);

  std::shared_ptr<Keychain> store_;
  mutable std::mutex mutex_;
  std::optional<KeychainStatus> refused_;
  // Set by cancel(): not a refusal of the store, so not logged as one.
  std::atomic<bool> cancelled_{false};
};

}  // namespace tessaly::support

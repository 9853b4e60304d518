#include "TessalySupportApp/AskOnceKeychain.h"

#include "TessalyCore/Support/Log.h"

namespace tessaly::support {

namespace {

std::string why(KeychainStatus status) {
  switch (status) {
    case KeychainStatus::notAvailable:
      return "no Secret Service answered on the session bus, or it refused to store";
    case KeychainStatus::locked:
      return "the keyring is locked";
    default:
      return "the keyring refused (status " + std::to_string(static_cast<int>(status)) + ")";
  }
}

}  // namespace

std::optional<KeychainStatus> AskOnceKeychain::refusal() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

KeychainStatus AskOnceKeychain::noted(KeychainStatus status, bool adding) {
  if (cancelled_) return KeychainStatus::notAvailable;
  bool refusal = status == KeychainStatus::notAvailable || status == KeychainStatus::locked ||
                 status == KeychainStatus::failed || (adding && status != KeychainStatus::success);
  if (!refusal || refused_) return status;
  refused_ = status;
  Log::warn("secret store: " + why(status) +
            "; it is not asked again in this run, and the support code and password are not kept for the next "
            "start");
  return status;
}

void AskOnceKeychain::cancel() {
  // The mutex is held by the call in flight: the flag is read by the calls
  // that wait for it, the store ends the one that runs.
  cancelled_ = true;
  store_->cancel();
}

Keychain::Lookup AskOnceKeychain::copy(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return {KeychainStatus::notAvailable, {}};
  if (refused_) return {*refused_, {}};
  auto found = store_->copy(service, account);
  if (cancelled_) return {KeychainStatus::notAvailable, {}};
  noted(found.status, false);
  return found;
}

KeychainStatus AskOnceKeychain::update(const std::string& service, const std::string& account, const Bytes& data) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return KeychainStatus::notAvailable;
  if (refused_) return *refused_;
  return noted(store_->update(service, account, data), false);
}

KeychainStatus AskOnceKeychain::add(const std::string& service, const std::string& account, const Bytes& data) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return KeychainStatus::notAvailable;
  if (refused_) return *refused_;
  return noted(store_->add(service, account, data), true);
}

KeychainStatus AskOnceKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return KeychainStatus::notAvailable;
  if (refused_) return *refused_;
  return noted(store_->remove(service, account), false);
}

}  // namespace tessaly::support

#include "TessalyCore/Security/KeychainSecretStore.h"

#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {
constexpr int kMaxDeleteRounds = 8;

std::string statusText(KeychainStatus s) { return std::to_string(static_cast<int>(s)); }
}  // namespace

KeychainSecretStore::KeychainSecretStore(std::string service, std::shared_ptr<UserDefaults> defaults,
                                         std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), defaults_(std::move(defaults)), keychain_(std::move(keychain)) {}

std::string KeychainSecretStore::fingerprint(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Crypto::sha256(bytes.data(), bytes.size())) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string KeychainSecretStore::tombstoneKey(const std::string& account) const {
  return "keychainDeleted." + service_ + "." + account;
}

KeychainSecretStore::Current KeychainSecretStore::current(const std::string& account) {
  auto found = keychain_->copy(service_, account);
  if (found.status == KeychainStatus::itemNotFound) return {KeychainStatus::itemNotFound, std::nullopt};
  if (found.status != KeychainStatus::success) return {found.status, std::nullopt};
  if (auto tomb = defaults_->string(tombstoneKey(account))) {
    const std::string f = fingerprint(found.data);
    if (Crypto::constantTimeEqual(reinterpret_cast<const uint8_t*>(f.data()), f.size(),
                                  reinterpret_cast<const uint8_t*>(tomb->data()), tomb->size())) {
      return {KeychainStatus::success, std::nullopt};
    }
  }
  return {KeychainStatus::success, std::move(found.data)};
}

std::optional<Bytes> KeychainSecretStore::read(const std::string& account) {
  std::lock_guard lock(mutex_);
  return current(account).bytes;
}

void KeychainSecretStore::writeLocked(const std::string& account, const Bytes& bytes) {
  KeychainStatus status = keychain_->update(service_, account, bytes);
  if (status == KeychainStatus::itemNotFound) status = keychain_->add(service_, account, bytes);
  if (status != KeychainStatus::success) throw KeychainError(status);
  defaults_->remove(tombstoneKey(account));
}

void KeychainSecretStore::write(const std::string& account, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  writeLocked(account, bytes);
}

bool KeychainSecretStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  KeychainStatus last = KeychainStatus::success;
  for (int round = 0; round < kMaxDeleteRounds; ++round) {
    last = keychain_->remove(service_, account);
    if (last != KeychainStatus::success) break;
  }
  auto left = keychain_->copy(service_, account);
  if (left.status == KeychainStatus::success) {
    Log::error("keychain: " + account + " is still there after deleting it (status " + statusText(last) +
               "); it is ignored from now on");
    defaults_->setString(tombstoneKey(account), fingerprint(left.data));
    return false;
  }
  if (left.status == KeychainStatus::itemNotFound) {
    defaults_->remove(tombstoneKey(account));
    return true;
  }
  // The keychain cannot say whether the item is gone (locked, or not
  // reachable): it may come back, so this is no success.
  Log::error("keychain: " + account + " could not be deleted (status " + statusText(last) +
             ") nor checked afterwards (status " + statusText(left.status) + ")");
  return false;
}

void KeychainSecretStore::modify(const std::string& account, const Change& change) {
  std::lock_guard lock(mutex_);
  Current now = current(account);
  if (now.status != KeychainStatus::success && now.status != KeychainStatus::itemNotFound) throw KeychainError(now.status);
  if (auto next = change(now.bytes)) writeLocked(account, *next);
}

}  // namespace tessaly

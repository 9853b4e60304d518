#include "TessalyCore/Security/MemorySecretStore.h"

namespace tessaly {

std::optional<Bytes> MemorySecretStore::read(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::write(const std::string& account, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  items_[account] = bytes;
}

bool MemorySecretStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  items_.erase(account);
  return true;
}

void MemorySecretStore::modify(const std::string& account, const Change& change) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  auto next = change(it == items_.end() ? std::nullopt : std::optional<Bytes>(it->second));
  if (next) items_[account] = std::move(*next);
}

std::map<std::string, Bytes> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace tessaly

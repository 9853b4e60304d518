#pragma once
// A secret store in memory that can be told to refuse writes.

#include <map>
#include <mutex>
#include <stdexcept>

#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly::test {

class FakeSecretStore final : public SecretStoring {
 public:
  std::optional<Bytes> read(const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void write(const std::string& account, const Bytes& bytes) override {
    std::lock_guard lock(mutex_);
    if (refuseWrites) throw std::runtime_error("the store is locked");
    items_[account] = bytes;
  }
  bool remove(const std::string& account) override {
    std::lock_guard lock(mutex_);
    items_.erase(account);
    return true;
  }
  void modify(const std::string& account, const Change& change) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    auto next = change(it == items_.end() ? std::nullopt : std::optional<Bytes>(it->second));
    if (!next) return;
    if (refuseWrites) throw std::runtime_error("the store is locked");
    items_[account] = std::move(*next);
  }

  std::optional<std::string> text(const std::string& account) {
    auto bytes = read(account);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  void setText(const std::string& account, const std::string& text) { write(account, Bytes(text.begin(), text.end())); }

  bool refuseWrites = false;

 private:
  std::mutex mutex_;
  std::map<std::string, Bytes> items_;
};

}  // namespace tessaly::test

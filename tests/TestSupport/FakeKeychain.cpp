#include "TestSupport/FakeKeychain.h"

namespace tessaly::test {

Keychain::Lookup FakeKeychain::copy(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (outage_) return {*outage_, {}};
  auto it = items_.find({service, account});
  if (it == items_.end() || it->second.empty()) return {KeychainStatus::itemNotFound, {}};
  return {KeychainStatus::success, it->second.front()};
}

KeychainStatus FakeKeychain::update(const std::string& service, const std::string& account, const Bytes& data) {
  std::lock_guard lock(mutex_);
  if (outage_) return *outage_;
  auto it = items_.find({service, account});
  if (it == items_.end() || it->second.empty()) return KeychainStatus::itemNotFound;
  if (failUpdate_) return *failUpdate_;
  for (auto& item : it->second) item = data;
  return KeychainStatus::success;
}

KeychainStatus FakeKeychain::add(const std::string& service, const std::string& account, const Bytes& data) {
  std::lock_guard lock(mutex_);
  ++addCalls_;
  if (outage_) return *outage_;
  if (failAdd_) return *failAdd_;
  auto& list = items_[{service, account}];
  if (!list.empty()) return KeychainStatus::duplicateItem;
  list.push_back(data);
  return KeychainStatus::success;
}

KeychainStatus FakeKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++removeCalls_;
  if (outage_) return *outage_;
  auto it = items_.find({service, account});
  if (it == items_.end() || it->second.empty()) return KeychainStatus::itemNotFound;
  if (refuseDelete_) return *refuseDelete_;
  it->second.erase(it->second.begin());
  return KeychainStatus::success;
}

void FakeKeychain::setOutage(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  outage_ = status;
}

void FakeKeychain::failUpdates(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  failUpdate_ = status;
}

void FakeKeychain::failAdds(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  failAdd_ = status;
}

void FakeKeychain::refuseDeletes(std::optional<KeychainStatus> status) {
  std::lock_guard lock(mutex_);
  refuseDelete_ = status;
}

void FakeKeychain::addDuplicate(const std::string& service, const std::string& account, const Bytes& data) {
  std::lock_guard lock(mutex_);
  items_[{service, account}].push_back(data);
}

size_t FakeKeychain::itemCount(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  return it == items_.end() ? 0 : it->second.size();
}

int FakeKeychain::removeCalls() const {
  std::lock_guard lock(mutex_);
  return removeCalls_;
}

int FakeKeychain::addCalls() const {
  std::lock_guard lock(mutex_);
  return addCalls_;
}

}  // namespace tessaly::test

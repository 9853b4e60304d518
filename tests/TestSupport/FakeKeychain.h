#pragma once
// A keychain in memory whose failures a test chooses: an outage answering
// one status to every call, failing updates or adds, deletions that are
// refused, and duplicate items that take one deletion each.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/Keychain.h"

namespace tessaly::test {

class FakeKeychain final : public Keychain {
 public:
  Lookup copy(const std::string& service, const std::string& account) override;
  KeychainStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus add(const std::string& service, const std::string& account, const Bytes& data) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;

  // Every call answers this status and changes nothing (nothing: works).
  void setOutage(std::optional<KeychainStatus> status);
  void failUpdates(std::optional<KeychainStatus> status);
  void failAdds(std::optional<KeychainStatus> status);
  // Deletion answers this status and leaves the item.
  void refuseDeletes(std::optional<KeychainStatus> status);
  // Adds another item with the same service and account.
  void addDuplicate(const std::string& service, const std::string& account, const Bytes& data);

  size_t itemCount(const std::string& service, const std::string& account) const;
  int removeCalls() const;
  int addCalls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<Bytes>> items_;
  std::optional<KeychainStatus> outage_, failUpdate_, failAdd_, refuseDelete_;
  int removeCalls_ = 0;
  int addCalls_ = 0;
};

}  // namespace tessaly::test

#pragma once
// Secret items in memory for the life of the object; nothing outlives the
// process. Never fails; guarded for use from several threads.

#include <map>
#include <mutex>

#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly {

class MemorySecretStore final : public SecretStoring {
 public:
  MemorySecretStore() = default;

  std::optional<Bytes> read(const std::string& account) override;
  void write(const std::string& account, const Bytes& bytes) override;
  bool remove(const std::string& account) override;
  void modify(const std::string& account, const Change& change) override;

  // A copy of every item.
  std::map<std::string, Bytes> items() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> items_;
};

}  // namespace tessaly

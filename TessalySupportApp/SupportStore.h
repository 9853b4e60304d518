#pragma once
// The support code and the temporary password, kept as two items of the
// user's secret store so the next launch shows the same ones. Failures are
// silent: a failed read counts as a missing item, a failed write leaves the
// old item (or none). Calls may block (a prompt of the store): the
// application makes them off its main queue.

#include <memory>
#include <optional>
#include <string>

namespace tessaly {
class Keychain;
}

namespace tessaly::support {

class SupportStore {
 public:
  // The service name of both items. It never changes, so the items of earlier
  // versions are found.
  static constexpr const char* service = "org.tessaly.support";

  explicit SupportStore(std::shared_ptr<Keychain> keychain) : keychain_(std::move(keychain)) {}

  // The item's text; none when it is missing, unreadable or not UTF-8.
  std::optional<std::string> read(const std::string& account) const;
  // Updates the item, or adds it when the update fails for any reason;
  // whether the value is kept.
  bool write(const std::string& value, const std::string& account) const;

 private:
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace tessaly::support

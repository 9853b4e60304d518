#pragma once
// The OAuth client of an installed application, as the public settings name
// it. It exists only in checked form.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

class GoogleDesktopClient {
 public:
  // Nothing unless `id` is 6 to 20 digits, "-", 10 to 64 lower-case letters
  // or digits and the domain suffix of Google's OAuth client IDs, and
  // `secret` is 10 to 100 of A-Z a-z 0-9 "_" "-".
  static std::optional<GoogleDesktopClient> make(std::string_view id, std::string_view secret);

  const std::string& id() const { return id_; }
  const std::string& secret() const { return secret_; }

  bool operator==(const GoogleDesktopClient&) const = default;

 private:
  GoogleDesktopClient(std::string id, std::string secret) : id_(std::move(id)), secret_(std::move(secret)) {}
  std::string id_;
  std::string secret_;
};

}  // namespace tessaly

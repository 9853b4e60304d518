#pragma once
// Keeps the web sign-in session in the secret item "account-session", as the
// record's UTF-8 bytes. No state of its own; usable from any thread its
// store may be used on.

#include <memory>
#include <optional>

#include "TessalyCore/Account/AccountSession.h"
#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly {

class AccountSessionStore final {
 public:
  explicit AccountSessionStore(std::shared_ptr<SecretStoring> secrets) : secrets_(std::move(secrets)) {}

  // The stored session; nothing when the item is missing, not UTF-8 or no
  // longer passes AccountSession::parse.
  std::optional<AccountSession> load() const;
  // Writes the session; throws what the store's write throws.
  void save(const AccountSession& session);
  // Removes the item; reports nothing.
  void clear();

 private:
  std::shared_ptr<SecretStoring> secrets_;
};

}  // namespace tessaly

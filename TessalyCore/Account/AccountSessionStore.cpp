#include "TessalyCore/Account/AccountSessionStore.h"

#include <string>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

std::optional<AccountSession> AccountSessionStore::load() const {
  auto bytes = secrets_->read(AccountSession::secretName);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!UnicodeText::isValidUTF8(text)) return std::nullopt;
  return AccountSession::parse(text);
}

void AccountSessionStore::save(const AccountSession& session) {
  const auto& text = session.userJSON();
  secrets_->write(AccountSession::secretName, Bytes(text.begin(), text.end()));
}

void AccountSessionStore::clear() { secrets_->remove(AccountSession::secretName); }

}  // namespace tessaly

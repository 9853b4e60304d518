/*
 * Reads, writes and removes the anonymous account as JSON bytes in the secret store. On load it
 * rejects any entry made for another database or with an empty field.
 */
#include "TessalyCore/Signal/AnonymousCredentialStore.h"

#include <exception>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

std::optional<AnonymousCredentials> AnonymousCredentialStore::load(const std::string& database) const {
  auto bytes = secrets_->read(item);
  if (!bytes) return std::nullopt;
  auto credentials =
      json::decode<AnonymousCredentials>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // The URL is compared as exact text. A missing item, undecodable JSON, another database or an
  // empty field all reach the caller the same way: no stored account.
  if (!credentials || credentials->database != database) return std::nullopt;
  if (credentials->refreshToken.empty() || credentials->uid.empty()) return std::nullopt;
  return credentials;
}

void AnonymousCredentialStore::save(const AnonymousCredentials& credentials) const {
  auto text = json::encode(credentials);
  // When encoding fails, nothing is written and nothing is logged.
  if (!text) return;
  try {
    secrets_->write(item, Bytes(text->begin(), text->end()));
  } catch (const std::exception& e) {
    Log::error(std::string("cannot keep the anonymous sign-in: ") + e.what());
  }
}

// Removes the item whether or not load would have accepted it.
void AnonymousCredentialStore::clear() const { secrets_->remove(item); }

}  // namespace tessaly

#include "TessalySupportApp/SupportStore.h"

#include "TessalyCore/Platform/Keychain.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly::support {

std::optional<std::string> SupportStore::read(const std::string& account) const {
  if (!keychain_) return std::nullopt;
  auto found = keychain_->copy(service, account);
  if (found.status != KeychainStatus::success) return std::nullopt;
  std::string text(found.data.begin(), found.data.end());
  if (!UnicodeText::isValidUTF8(text)) return std::nullopt;
  return text;
}

bool SupportStore::write(const std::string& value, const std::string& account) const {
  if (!keychain_) return false;
  Bytes data(value.begin(), value.end());
  if (keychain_->update(service, account, data) == KeychainStatus::success) return true;
  return keychain_->add(service, account, data) == KeychainStatus::success;
}

}  // namespace tessaly::support

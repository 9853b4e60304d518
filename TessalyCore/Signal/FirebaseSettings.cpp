#include "TessalyCore/Signal/FirebaseSettings.h"

#include <string>

#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

FirebaseSettings::Failure::Failure(SettingsError error) : std::runtime_error("not a setup code"), error_(error) {}

FirebaseSettings::FirebaseSettings(std::shared_ptr<SecretStoring> secrets) : secrets_(std::move(secrets)) {}

std::optional<FirebaseConfig> FirebaseSettings::config() const {
  auto bytes = secrets_->read(item);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!UnicodeText::isValidUTF8(text)) return std::nullopt;
  return FirebaseConfig::parseSetupCode(text);
}

FirebaseConfig FirebaseSettings::save(std::string_view setupCode) {
  auto config = FirebaseConfig::parseSetupCode(setupCode);
  if (!config) throw Failure(SettingsError::notASetupCode);
  auto canonical = config->setupCode();
  secrets_->write(item, Bytes(canonical.begin(), canonical.end()));
  return *config;
}

void FirebaseSettings::clear() { secrets_->remove(item); }

}  // namespace tessaly

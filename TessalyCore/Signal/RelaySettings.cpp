/*
 * Saves and reads one remote relay, its address in the user defaults and its secret in the secret
 * store. remote() answers a relay only when both stored values still pass their checks. save()
 * checks both inputs first, writes the secret and then the address, and puts the previous secret
 * back when the address cannot be stored. Each input check that fails throws a Failure carrying
 * its SettingsError and a fixed message.
 */
#include "TessalyCore/Signal/RelaySettings.h"

#include "TessalyCore/Security/RelayAuth.h"
#include "TessalyCore/Signal/HostConfig.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

const char* describe(RelaySettings::SettingsError error) {
  switch (error) {
    case RelaySettings::SettingsError::badAddress: return "not a relay address";
    case RelaySettings::SettingsError::weakSecret: return "the relay secret is too short";
  }
  // Reached only by a value outside the enumeration.
  return "relay settings error";
}

}  // namespace

RelaySettings::Failure::Failure(SettingsError error) : std::runtime_error(describe(error)), error_(error) {}

RelaySettings::RelaySettings(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<SecretStoring> secrets)
    : defaults_(std::move(defaults)), secrets_(std::move(secrets)) {}

std::optional<RemoteRelay> RelaySettings::remote() const {
  auto address = defaults_->string(addressKey);
  if (!address) return std::nullopt;
  auto url = HostConfig::validRelayURL(*address);
  if (!url) return std::nullopt;
  auto secret = secrets_->read(secretItem);
  // The length is checked again on reading, so a short stored secret gives no relay at all.
  if (!secret || secret->size() < RelayAuth::minimumSecretLength) return std::nullopt;
  return RemoteRelay{url->text(), std::move(*secret)};
}

RemoteRelay RelaySettings::save(std::string_view address, std::string_view secret) {
  auto url = HostConfig::validRelayURL(address);
  if (!url) throw Failure(SettingsError::badAddress);
  // Surrounding whitespace is removed before the length check, so the bytes counted and stored are
  // the trimmed UTF-8 text.
  auto trimmed = UnicodeText::trimmingWhitespace(secret);
  if (trimmed.size() < RelayAuth::minimumSecretLength) throw Failure(SettingsError::weakSecret);
  Bytes bytes(trimmed.begin(), trimmed.end());

  // Read before the write, so the old secret can be put back if storing the address fails.
  auto previous = secrets_->read(secretItem);
  // If this write throws, the error reaches the caller and the address is left as it was.
  secrets_->write(secretItem, bytes);
  if (!defaults_->setString(addressKey, url->text())) {
    // The stored address would now go with the new secret: put the old one back.
    try {
      if (previous) {
        secrets_->write(secretItem, *previous);
      } else {
        secrets_->remove(secretItem);
      }
    } catch (const std::exception&) {
      // The store refused twice; the caller hears of the first failure below.
    }
    throw std::runtime_error("the relay address could not be saved");
  }
  // Answers the normalised URL text, the same text just stored, not the address as given.
  return RemoteRelay{url->text(), std::move(bytes)};
}

void RelaySettings::clear() {
  // Once either value is removed, remote() answers nothing.
  secrets_->remove(secretItem);
  defaults_->remove(addressKey);
}

std::string RelaySettings::savedAddress() const { return defaults_->string(addressKey).value_or(""); }

}  // namespace tessaly

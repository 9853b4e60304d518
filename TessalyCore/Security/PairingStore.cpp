#include "TessalyCore/Security/PairingStore.h"

#include <algorithm>
#include <cmath>

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

constexpr const char* kDevices = "devices";
constexpr const char* kPassword = "password";
constexpr const char* kRequirePassword = "require-password";
constexpr const char* kLegacyKey = "pairing-key";

const char* describe(PairingStore::StoreError e) {
  switch (e) {
    case PairingStore::StoreError::passwordTooShort:
      return "passwordTooShort";
    case PairingStore::StoreError::noPassword:
      return "noPassword";
    case PairingStore::StoreError::tooManyDevices:
      return "tooManyDevices";
    case PairingStore::StoreError::unreadableDevices:
      return "unreadableDevices";
  }
  return "";
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Dates are stored in whole seconds; keeping them so in memory makes a
// device read back equal to the one that was written.
Date wholeSeconds(Date d) { return Date{std::floor(d.secondsSince1970)}; }

// The stored list, entry by entry: each entry as stored, and its device when
// it decodes.
struct Entries {
  std::vector<json::Value> raw;
  std::vector<std::optional<PairedDevice>> devices;

  // Nothing when the bytes are not a JSON array.
  static std::optional<Entries> parse(const std::optional<Bytes>& item) {
    Entries e;
    if (!item) return e;
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(item->data()), item->size()));
    if (!value || !value->is_array()) return std::nullopt;
    for (auto& entry : *value) {
      e.devices.push_back(PairedDevice::fromJson(entry));
      e.raw.push_back(std::move(entry));
    }
    return e;
  }

  // For a change: an item that cannot be read as a list is never replaced.
  static Entries forChange(const std::optional<Bytes>& item) {
    auto e = parse(item);
    if (!e) {
      Log::error("pairing: the stored device list cannot be read; it is left as it is");
      throw PairingStore::Failure(PairingStore::StoreError::unreadableDevices);
    }
    size_t unreadable = 0;
    for (const auto& d : e->devices) unreadable += d ? 0 : 1;
    if (unreadable > 0) {
      Log::warn("pairing: " + std::to_string(unreadable) + " stored device(s) cannot be read; they are kept as they are");
    }
    return std::move(*e);
  }

  void append(const PairedDevice& d) {
    raw.push_back(d.toJson());
    devices.push_back(d);
  }

  // The entry of the first decodable device with this id.
  std::optional<size_t> first(std::string_view id) const {
    for (size_t i = 0; i < devices.size(); ++i) {
      if (devices[i] && devices[i]->id == id) return i;
    }
    return std::nullopt;
  }

  void replace(size_t i, const PairedDevice& d) {
    raw[i] = d.toJson();
    devices[i] = d;
  }

  Bytes encode() const {
    const std::string text = json::dump(json::Value(raw));
    return bytesOf(text);
  }
};

bool entryHasId(const json::Value& entry, std::string_view id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get<std::string>() == id;
}

}  // namespace

PairingStore::Failure::Failure(StoreError error) : std::runtime_error(describe(error)), error_(error) {}

PairingStore::PairingStore(std::shared_ptr<SecretStoring> secrets, int64_t iterations)
    : secrets_(std::move(secrets)), iterations_(iterations) {}

std::vector<PairedDevice> PairingStore::devices() const {
  std::vector<PairedDevice> out;
  if (auto e = Entries::parse(secrets_->read(kDevices))) {
    for (auto& d : e->devices) {
      if (d) out.push_back(std::move(*d));
    }
  }
  return out;
}

std::optional<PairedDevice> PairingStore::device(std::string_view id) const {
  for (auto& d : devices()) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

std::string PairingStore::cleanName(std::string_view name) {
  std::u32string kept;
  for (char32_t c : UnicodeText::scalars(name)) {
    if (!UnicodeText::isControlOrFormat(c)) kept.push_back(c);
  }
  const std::string trimmed = UnicodeText::trimmingWhitespace(UnicodeText::utf8(kept));
  if (trimmed.empty()) return "Unnamed device";
  return UnicodeText::prefix(trimmed, 40);
}

PairedDevice PairingStore::addDevice(std::string_view name, Date now) {
  PairedDevice added;
  secrets_->modify(kDevices, [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
    Entries e = Entries::forChange(current);
    // Only devices the list shows count: the user cannot see, nor remove,
    // an entry that does not decode.
    const auto shown = std::count_if(e.devices.begin(), e.devices.end(), [](const auto& d) { return d.has_value(); });
    if (static_cast<size_t>(shown) >= maxDevices) throw Failure(StoreError::tooManyDevices);
    added = PairedDevice{Base64URL::encode(AuthProof::randomBytes(16)), cleanName(name), AuthProof::randomBytes(32),
                         wholeSeconds(now), std::nullopt, std::nullopt};
    e.append(added);
    return e.encode();
  });
  return added;
}

void PairingStore::removeDevice(std::string_view id) {
  secrets_->modify(kDevices, [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
    Entries e = Entries::forChange(current);
    Entries kept;
    for (size_t i = 0; i < e.raw.size(); ++i) {
      const bool matches = e.devices[i] ? e.devices[i]->id == id : entryHasId(e.raw[i], id);
      if (matches) continue;
      kept.raw.push_back(std::move(e.raw[i]));
      kept.devices.push_back(std::move(e.devices[i]));
    }
    return kept.encode();
  });
}

void PairingStore::removeAllDevices() { secrets_->write(kDevices, bytesOf("[]")); }

void PairingStore::setRelayToken(std::string_view id, std::string_view token) {
  secrets_->modify(kDevices, [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
    Entries e = Entries::forChange(current);
    auto i = e.first(id);
    if (!i) return std::nullopt;
    PairedDevice d = *e.devices[*i];
    d.relayToken = std::string(token);
    e.replace(*i, d);
    return e.encode();
  });
}

void PairingStore::markUsed(std::string_view id, Date now) noexcept {
  try {
    secrets_->modify(kDevices, [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
      Entries e = Entries::forChange(current);
      auto i = e.first(id);
      if (!i) return std::nullopt;
      PairedDevice d = *e.devices[*i];
      d.lastUsed = wholeSeconds(now);
      e.replace(*i, d);
      return e.encode();
    });
  } catch (const std::exception& e) {
    Log::warn(std::string("pairing: the last use of a device was not saved: ") + e.what());
  }
}

bool PairingStore::requirePassword() const {
  auto item = secrets_->read(kRequirePassword);
  return item && *item == Bytes{'1'};
}

std::optional<PasswordRecord> PairingStore::record() const {
  auto item = secrets_->read(kPassword);
  if (!item) return std::nullopt;
  return PasswordRecord::fromJson(std::string_view(reinterpret_cast<const char*>(item->data()), item->size()));
}

bool PairingStore::checkPassword(std::string_view password) const {
  auto r = record();
  return r && PasswordHasher::verify(password, *r);
}

void PairingStore::setPassword(std::string_view password) {
  if (UnicodeText::characterCount(password) < static_cast<size_t>(PasswordHasher::minimumLength)) {
    throw Failure(StoreError::passwordTooShort);
  }
  auto record = PasswordHasher::make(password, iterations_);
  if (!record) throw std::invalid_argument("the access password cannot be hashed: " + record.error());
  auto text = record->json();
  if (!text) throw std::runtime_error("the password record cannot be encoded");
  secrets_->write(kPassword, bytesOf(*text));
}

void PairingStore::setRequirePassword(bool required) {
  if (!required) {
    secrets_->write(kRequirePassword, Bytes{'0'});
    return;
  }
  if (!hasPassword()) throw Failure(StoreError::noPassword);
  secrets_->write(kRequirePassword, Bytes{'1'});
}

bool PairingStore::removeLegacyPairingKey() { return secrets_->remove(kLegacyKey); }

}  // namespace tessaly

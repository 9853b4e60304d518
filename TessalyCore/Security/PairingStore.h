#pragma once
// The paired devices (at most 20) and the access password of a host, kept
// in a SecretStoring under "devices" (a JSON array of paired devices, in the
// order they were added), "password" (a password record as JSON) and
// "require-password" (the byte "1" or "0"). Nothing is cached: every query
// reads the item again and every change writes the whole item back.
//
// Safe to use from several threads and from several objects over one secret
// store: every change is one atomic read-change-write of the store, so
// concurrent changes are never lost. A stored device that cannot be decoded
// is skipped by the queries but written back untouched by every change, and
// a "devices" item that is not a JSON array is never overwritten by a change
// (only removeAllDevices() replaces it); a failed read never empties the list.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Security/PairedDevice.h"
#include "TessalyCore/Security/PasswordRecord.h"
#include "TessalyCore/Security/SecretStoring.h"

namespace tessaly {

class PairingStore {
 public:
  static constexpr size_t maxDevices = 20;

  enum class StoreError { passwordTooShort, noPassword, tooManyDevices, unreadableDevices };
  class Failure : public std::runtime_error {
   public:
    explicit Failure(StoreError error);
    StoreError error() const { return error_; }

   private:
    StoreError error_;
  };

  // `iterations` is the PBKDF2 count of a newly set access password.
  PairingStore(std::shared_ptr<SecretStoring> secrets, int64_t iterations);

  const std::shared_ptr<SecretStoring>& secrets() const { return secrets_; }
  int64_t iterations() const { return iterations_; }

  // The stored devices that can be decoded, in order; empty when the item
  // is missing or not a JSON array.
  std::vector<PairedDevice> devices() const;
  std::optional<PairedDevice> device(std::string_view id) const;

  // A new device with a random id and key, appended and written. Throws
  // Failure(tooManyDevices) when 20 devices that decode (those devices()
  // shows) are stored, whatever else the list holds, Failure
  // (unreadableDevices) when the item cannot be read as a list, and the
  // store's write errors.
  PairedDevice addDevice(std::string_view name, Date now);
  // Writes the list without every entry of that id (also when none matched).
  void removeDevice(std::string_view id);
  // Writes an empty list without reading.
  void removeAllDevices();
  // Sets the first matching device's relay token; no match writes nothing.
  void setRelayToken(std::string_view id, std::string_view token);
  // Sets the first matching device's last use; failures are ignored.
  void markUsed(std::string_view id, Date now) noexcept;

  bool requirePassword() const;
  bool hasPassword() const { return record().has_value(); }
  std::optional<PasswordRecord> record() const;
  // Runs PBKDF2 with the record's own count: call off the main thread.
  bool checkPassword(std::string_view password) const;
  // Throws Failure(passwordTooShort) below 8 characters, and
  // std::invalid_argument (writing nothing) when the store's iteration count
  // is out of range for PasswordHasher::make.
  void setPassword(std::string_view password);
  // Turning it on throws Failure(noPassword) while no password is set.
  void setRequirePassword(bool required);
  // Deletes the item of an older version; true when it is gone.
  bool removeLegacyPairingKey();

  // Control and format characters removed, white space trimmed, the first
  // 40 characters; "Unnamed device" when nothing is left.
  static std::string cleanName(std::string_view name);

 private:
  std::shared_ptr<SecretStoring> secrets_;
  int64_t iterations_;
};

}  // namespace tessaly

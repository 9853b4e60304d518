#pragma once
// One setup code kept in a secret store (item "firebase-setup"), so that a
// host given its own database and account finds them again at the next
// start. The item always holds the canonical form of the code
// (FirebaseConfig::setupCode()). Every read goes to the store; a stored code
// that no longer parses reads as nothing and stays where it is.
//
// The code carries the account's password: never log it. No state of its
// own; usable from any thread its store may be used on.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "TessalyCore/Security/SecretStoring.h"
#include "TessalyCore/Signal/FirebaseConfig.h"

namespace tessaly {

class FirebaseSettings {
 public:
  static constexpr const char* item = "firebase-setup";

  enum class SettingsError { notASetupCode };
  class Failure : public std::runtime_error {
   public:
    explicit Failure(SettingsError error);
    SettingsError error() const { return error_; }

   private:
    SettingsError error_;
  };

  explicit FirebaseSettings(std::shared_ptr<SecretStoring> secrets);

  const std::shared_ptr<SecretStoring>& secrets() const { return secrets_; }

  // The stored configuration; nothing when no code is stored or the stored
  // one is not UTF-8 or does not parse.
  std::optional<FirebaseConfig> config() const;

  // Parses the code as typed or pasted, stores its canonical form and
  // answers the configuration. Throws Failure(notASetupCode) for a code
  // that does not parse (the store left as it was), or the store's error.
  FirebaseConfig save(std::string_view setupCode);

  // Removes the stored code; never fails.
  void clear();

 private:
  std::shared_ptr<SecretStoring> secrets_;
};

}  // namespace tessaly

#pragma once
// The secret stores that the contract tests run against: the memory store,
// the keychain store over a fake keychain, and the keychain store over the
// real Secret Service (only inside the private keyring session that the test
// "secret_service_private" starts; elsewhere those tests skip).

#include <cstdlib>
#include <memory>
#include <string>

#include "TessalyLinux/KeychainLibsecret.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/KeychainSecretStore.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TestSupport/FakeKeychain.h"
#include "TestSupport/TempFolder.h"

namespace tessaly::test {

inline bool inPrivateKeyringSession() {
  const char* v = std::getenv("TESSALY_SECRET_SERVICE");
  return v && std::string(v) == "private";
}

struct MemoryBackend {
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  bool available(std::string*) { return true; }
  std::shared_ptr<SecretStoring> make() { return store; }
  // Another object over the same items (the memory store's items live in the object).
  std::shared_ptr<SecretStoring> reopen() { return store; }
};

struct FakeKeychainBackend {
  TempFolder folder;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  bool available(std::string*) { return true; }
  std::shared_ptr<SecretStoring> make() {
    return std::make_shared<KeychainSecretStore>("org.tessaly.test", std::make_shared<UserDefaults>(folder / "defaults.json"),
                                                 keychain);
  }
  std::shared_ptr<SecretStoring> reopen() { return make(); }
};

struct LibsecretBackend {
  TempFolder folder;
  // A service of its own per test, so tests never see each other's items.
  std::string service = "org.tessaly.test." + Base64URL::encode(AuthProof::randomBytes(6));
  bool available(std::string* why) {
    if (inPrivateKeyringSession()) return true;
    *why = "needs the private keyring session; runs in the test secret_service_private";
    return false;
  }
  std::shared_ptr<SecretStoring> make() {
    return std::make_shared<KeychainSecretStore>(service, std::make_shared<UserDefaults>(folder / "defaults.json"),
                                                 std::make_shared<KeychainLibsecret>());
  }
  std::shared_ptr<SecretStoring> reopen() { return make(); }
};

struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, MemoryBackend>) return "Memory";
    if constexpr (std::is_same_v<T, FakeKeychainBackend>) return "FakeKeychain";
    if constexpr (std::is_same_v<T, LibsecretBackend>) return "Libsecret";
    return "Unknown";
  }
};

}  // namespace tessaly::test

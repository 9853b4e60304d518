#include <gtest/gtest.h>

#include <cstdlib>

#include "TessalyLinux/KeychainLibsecret.h"
#include "TessalyCore/Security/KeychainSecretStore.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempFolder.h"
#include "Security/SecretStoreBackends.h"

using namespace tessaly;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool withoutSecretService() {
  const char* v = std::getenv("TESSALY_SECRET_SERVICE");
  return v && std::string(v) == "none";
}

}  // namespace

// Runs in the private keyring session of the test secret_service_private.
TEST(KeychainLibsecret, StatusesOfTheRealSecretService) {
  if (!test::inPrivateKeyringSession()) GTEST_SKIP() << "needs the private keyring session; runs in secret_service_private";
  KeychainLibsecret keychain;
  const std::string service = "org.tessaly.test.status." + Base64URL::encode(AuthProof::randomBytes(6));
  EXPECT_EQ(keychain.copy(service, "a").status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.update(service, "a", text("x")), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.remove(service, "a"), KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.add(service, "a", text("x")), KeychainStatus::success);
  EXPECT_EQ(keychain.copy(service, "a").data, text("x"));
  EXPECT_EQ(keychain.update(service, "a", text("y")), KeychainStatus::success);
  EXPECT_EQ(keychain.copy(service, "a").data, text("y"));
  EXPECT_EQ(keychain.copy(service, "b").status, KeychainStatus::itemNotFound);  // accounts apart
  EXPECT_EQ(keychain.copy(service + ".other", "a").status, KeychainStatus::itemNotFound);  // services apart
  EXPECT_EQ(keychain.remove(service, "a"), KeychainStatus::success);
  EXPECT_EQ(keychain.copy(service, "a").status, KeychainStatus::itemNotFound);
}

// A program on its way out cancels its keychain: from then on nothing asks
// the store, which keeps what it has for the next start.
TEST(KeychainLibsecret, ACancelledKeychainAsksTheStoreNoMore) {
  if (!test::inPrivateKeyringSession()) GTEST_SKIP() << "needs the private keyring session; runs in secret_service_private";
  KeychainLibsecret keychain;
  const std::string service = "org.tessaly.test.cancel." + Base64URL::encode(AuthProof::randomBytes(6));
  ASSERT_EQ(keychain.add(service, "a", text("x")), KeychainStatus::success);
  keychain.cancel();
  EXPECT_EQ(keychain.copy(service, "a").status, KeychainStatus::notAvailable);
  EXPECT_EQ(keychain.update(service, "a", text("y")), KeychainStatus::notAvailable);
  EXPECT_EQ(keychain.add(service, "b", text("y")), KeychainStatus::notAvailable);
  EXPECT_EQ(keychain.remove(service, "a"), KeychainStatus::notAvailable);
  KeychainLibsecret next;
  EXPECT_EQ(next.copy(service, "a").data, text("x"));
  EXPECT_EQ(next.copy(service, "b").status, KeychainStatus::itemNotFound);
  EXPECT_EQ(next.remove(service, "a"), KeychainStatus::success);
}

// Runs in the test secret_service_unreachable, whose session bus address leads nowhere.
TEST(SecretServiceUnreachable, TheStoreReportsEveryFailure) {
  if (!withoutSecretService()) GTEST_SKIP() << "runs in secret_service_unreachable, without a session bus";
  test::TempFolder folder;
  auto defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
  auto secrets = std::make_shared<KeychainSecretStore>("org.tessaly.test", defaults, std::make_shared<KeychainLibsecret>());
  EXPECT_EQ(secrets->read("devices"), std::nullopt);
  try {
    secrets->write("devices", text("[]"));
    FAIL() << "no error";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.status(), KeychainStatus::notAvailable);
  }
  test::LogCapture log;
  EXPECT_FALSE(secrets->remove("devices"));
  EXPECT_TRUE(log.contains("keychain: devices could not be deleted (status -25291)"));

  PairingStore pairing(secrets, 1000);
  EXPECT_TRUE(pairing.devices().empty());
  EXPECT_FALSE(pairing.hasPassword());
  EXPECT_THROW(pairing.addDevice("Laptop", Date{1714564800}), KeychainError);
  EXPECT_THROW(pairing.setRequirePassword(false), KeychainError);
}

// The relay and Firebase settings over the memory store and, in the test
// "signal_settings_private_keyring", over a real GNOME Keyring.
#include <gtest/gtest.h>

#include <string>

#include "Security/SecretStoreBackends.h"
#include "TessalyCore/Signal/FirebaseSettings.h"
#include "TessalyCore/Signal/RelaySettings.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TessalyCore/Support/Crypto.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;

namespace {

const std::string secret32 = "0123456789abcdefghijklmnopqrstuv";

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string setupCode(const std::string& email, const std::string& password) {
  json::Value wire{{"v", 1},
                   {"apiKey", "AIzaTestKey"},
                   {"databaseURL", "https://example-db.example.com/"},
                   {"email", email},
                   {"password", password}};
  return Base64URL::encode(json::dump(wire));
}

template <class Backend>
class StoredSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!backend.available(&why)) GTEST_SKIP() << why;
    secrets = backend.make();
    defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
  }
  Backend backend;
  test::TempFolder folder;
  std::shared_ptr<SecretStoring> secrets;
  std::shared_ptr<UserDefaults> defaults;
  test::LogCapture log;
};

using Backends = ::testing::Types<test::MemoryBackend, test::LibsecretBackend>;
TYPED_TEST_SUITE(StoredSettings, Backends, test::BackendNames);

}  // namespace

TYPED_TEST(StoredSettings, RelaySaveChecksTheAddressThenTheSecret) {
  test::usedSecret(secret32);
  RelaySettings settings(this->defaults, this->secrets);
  EXPECT_FALSE(settings.remote());
  EXPECT_EQ(settings.savedAddress(), "");

  auto failure = [&](std::string_view address, std::string_view secret) -> std::optional<RelaySettings::SettingsError> {
    try {
      settings.save(address, secret);
    } catch (const RelaySettings::Failure& f) {
      return f.error();
    }
    return std::nullopt;
  };
  EXPECT_EQ(failure("ws://relay.example.com", "x"), RelaySettings::SettingsError::badAddress);
  EXPECT_EQ(failure("relay.example.com", secret32.substr(0, 31)), RelaySettings::SettingsError::weakSecret);
  EXPECT_EQ(failure("relay.example.com", "   " + secret32.substr(0, 31) + "\n"), RelaySettings::SettingsError::weakSecret);
  EXPECT_FALSE(this->secrets->read(RelaySettings::secretItem));
  EXPECT_FALSE(this->defaults->value(RelaySettings::addressKey));

  auto saved = settings.save(" Relay.Example.com ", "  " + secret32 + " \n");
  EXPECT_EQ(saved, (RemoteRelay{"wss://relay.example.com/ws", bytesOf(secret32)}));
  EXPECT_EQ(this->secrets->read(RelaySettings::secretItem), bytesOf(secret32));
  EXPECT_EQ(settings.savedAddress(), "wss://relay.example.com/ws");
  EXPECT_EQ(settings.remote(), saved);

  // Reopened over the same items, the relay is still there.
  RelaySettings again(std::make_shared<UserDefaults>(this->folder / "defaults.json"), this->backend.reopen());
  EXPECT_EQ(again.remote(), saved);

  settings.clear();
  EXPECT_FALSE(settings.remote());
  EXPECT_EQ(settings.savedAddress(), "");
  EXPECT_FALSE(this->secrets->read(RelaySettings::secretItem));
  for (const auto& entry : this->log.entries()) EXPECT_EQ(entry.line.find(secret32), std::string::npos) << entry.line;
}

TYPED_TEST(StoredSettings, RelayRemoteNeedsAValidAddressAndALongSecret) {
  RelaySettings settings(this->defaults, this->secrets);
  ASSERT_TRUE(this->defaults->setString(RelaySettings::addressKey, "wss://relay.example.com/ws"));
  this->secrets->write(RelaySettings::secretItem, bytesOf(secret32.substr(0, 31)));
  EXPECT_FALSE(settings.remote());
  this->secrets->write(RelaySettings::secretItem, bytesOf(secret32));
  ASSERT_TRUE(this->defaults->setString(RelaySettings::addressKey, "ws://relay.example.com/ws"));
  EXPECT_FALSE(settings.remote());
  EXPECT_EQ(settings.savedAddress(), "ws://relay.example.com/ws");
}

TYPED_TEST(StoredSettings, FirebaseKeepsTheCanonicalCode) {
  const std::string password = "pw-" + Base64URL::encode(Crypto::randomBytes(12));
  test::usedSecret(password);
  auto code = setupCode("host@example.com", password);
  test::usedSecret(code);
  FirebaseSettings settings(this->secrets);
  EXPECT_FALSE(settings.config());

  auto saved = settings.save("\r\n" + code + "\n\n");
  EXPECT_EQ(settings.config(), saved);
  EXPECT_EQ(this->secrets->read(FirebaseSettings::item), bytesOf(saved.setupCode()));
  EXPECT_EQ(FirebaseSettings(this->backend.reopen()).config(), saved);

  // A code that does not parse leaves the good one stored.
  for (std::string bad : {std::string("not a code"), std::string(""), setupCode("host@example.com", "short")}) {
    try {
      settings.save(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FirebaseSettings::Failure& f) {
      EXPECT_EQ(f.error(), FirebaseSettings::SettingsError::notASetupCode);
    }
  }
  EXPECT_EQ(settings.config(), saved);

  // A stored code that no longer parses reads as nothing but stays.
  this->secrets->write(FirebaseSettings::item, bytesOf("broken"));
  EXPECT_FALSE(settings.config());
  EXPECT_EQ(this->secrets->read(FirebaseSettings::item), bytesOf("broken"));
  this->secrets->write(FirebaseSettings::item, Bytes{0xff, 0xfe});
  EXPECT_FALSE(settings.config());

  settings.clear();
  EXPECT_FALSE(settings.config());
  settings.clear();
  for (const auto& entry : this->log.entries()) {
    EXPECT_EQ(entry.line.find(password), std::string::npos) << entry.line;
    EXPECT_EQ(entry.line.find(code), std::string::npos) << entry.line;
  }
}

TEST(SettingsStores, FirebaseDropsTheDefaultAuthBase) {
  json::Value wire{{"v", 1},
                   {"apiKey", "AIzaTestKey"},
                   {"databaseURL", "https://example-db.example.com/"},
                   {"email", "host@example.com"},
                   {"password", "abcdefghijklmnop"},
                   {"authBase", FirebaseConfig::defaultAuthBase().text()}};
  auto store = std::make_shared<MemorySecretStore>();
  FirebaseSettings(store).save(Base64URL::encode(json::dump(wire)));
  auto stored = store->read(FirebaseSettings::item);
  ASSERT_TRUE(stored);
  auto decoded = Base64URL::decode(std::string(stored->begin(), stored->end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()).find("authBase"), std::string::npos);
}

TEST(SettingsStores, AFailingSecretStoreKeepsTheOldRelay) {
  test::TempFolder folder;
  auto defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
  auto store = std::make_shared<test::FakeSecretStore>();
  RelaySettings settings(defaults, store);
  auto old = settings.save("old.example.com", secret32);

  store->refuseWrites = true;
  EXPECT_THROW(settings.save("new.example.com", std::string(40, 'n')), std::runtime_error);
  EXPECT_EQ(settings.remote(), old);

  // The same for a Firebase setup code.
  FirebaseSettings firebase(store);
  store->refuseWrites = false;
  auto config = firebase.save(setupCode("host@example.com", "abcdefghijklmnop"));
  store->refuseWrites = true;
  EXPECT_THROW(firebase.save(setupCode("other@example.com", "abcdefghijklmnop")), std::runtime_error);
  EXPECT_EQ(firebase.config(), config);
}

TEST(SettingsStores, RelaySaveFailsWhenTheAddressCannotBeStored) {
  test::TempFolder folder;
  // The settings file's folder is a regular file: nothing can be stored there.
  AtomicFile::write(folder / "blocked", "");
  auto defaults = std::make_shared<UserDefaults>(folder / "blocked" / "defaults.json");
  auto store = std::make_shared<MemorySecretStore>();
  store->write(RelaySettings::secretItem, bytesOf(secret32));
  RelaySettings settings(defaults, store);
  EXPECT_THROW(settings.save("new.example.com", std::string(40, 'n')), std::runtime_error);
  // The secret that went with the stored address is back in place.
  EXPECT_EQ(store->read(RelaySettings::secretItem), bytesOf(secret32));

  auto fresh = std::make_shared<MemorySecretStore>();
  RelaySettings empty(defaults, fresh);
  EXPECT_THROW(empty.save("new.example.com", std::string(40, 'n')), std::runtime_error);
  EXPECT_FALSE(fresh->read(RelaySettings::secretItem));
}

#include <gtest/gtest.h>

#include "TessalyCore/Security/KeychainSecretStore.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TestSupport/FakeKeychain.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class KeychainSecretStoreTest : public ::testing::Test {
 protected:
  test::TempFolder folder;
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
  KeychainSecretStore store{"svc.name", defaults, keychain};
};

}  // namespace

TEST_F(KeychainSecretStoreTest, FingerprintAndTombstoneKeyHaveTheirExactForm) {
  EXPECT_EQ(KeychainSecretStore::fingerprint(text("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(store.tombstoneKey("devices"), "keychainDeleted.svc.name.devices");
  EXPECT_EQ(store.tombstoneKey("a.b c"), "keychainDeleted.svc.name.a.b c");
  EXPECT_EQ(store.service(), "svc.name");
}

TEST_F(KeychainSecretStoreTest, ARefusedDeleteHidesTheRemainingBytesUntilTheNextWrite) {
  store.write("devices", text("old"));
  keychain->refuseDeletes(KeychainStatus::failed);
  {
    test::LogCapture log;
    EXPECT_FALSE(store.remove("devices"));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].line, "keychain: devices is still there after deleting it (status -26276); it is ignored from now on");
    EXPECT_EQ(log.entries()[0].level, "error");
  }
  EXPECT_EQ(keychain->itemCount("svc.name", "devices"), 1u);
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.devices"), KeychainSecretStore::fingerprint(text("old")));
  EXPECT_EQ(store.read("devices"), std::nullopt);
  // A change never sees the hidden bytes either.
  store.modify("devices", [](const std::optional<Bytes>& current) -> std::optional<Bytes> {
    EXPECT_EQ(current, std::nullopt);
    return std::nullopt;
  });
  // Written again, even with the same bytes: visible, tombstone gone.
  store.write("devices", text("old"));
  EXPECT_EQ(store.read("devices"), text("old"));
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.devices"), std::nullopt);
}

TEST_F(KeychainSecretStoreTest, ATombstoneHidesOnlyTheBytesItWasMadeFrom) {
  defaults->setString("keychainDeleted.svc.name.k", KeychainSecretStore::fingerprint(text("old")));
  keychain->add("svc.name", "k", text("new"));  // changed behind the store's back
  EXPECT_EQ(store.read("k"), text("new"));
}

TEST_F(KeychainSecretStoreTest, DeletingRemovesDuplicatesForUpToEightRounds) {
  for (int i = 0; i < 9; ++i) keychain->addDuplicate("svc.name", "dup", text("x"));
  test::LogCapture log;
  EXPECT_FALSE(store.remove("dup"));
  EXPECT_EQ(keychain->removeCalls(), 8);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].line, "keychain: dup is still there after deleting it (status 0); it is ignored from now on");
  EXPECT_EQ(store.read("dup"), std::nullopt);
  // The next delete takes the last one and clears the tombstone.
  EXPECT_TRUE(store.remove("dup"));
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.dup"), std::nullopt);
}

TEST_F(KeychainSecretStoreTest, DeletingAMissingItemAsksOnceLogsNothingAndClearsAnOldTombstone) {
  defaults->setString("keychainDeleted.svc.name.gone", "stale");
  test::LogCapture log;
  EXPECT_TRUE(store.remove("gone"));
  EXPECT_EQ(keychain->removeCalls(), 1);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.gone"), std::nullopt);
}

TEST_F(KeychainSecretStoreTest, WritingCreatesAMissingItemAndClearsItsTombstone) {
  defaults->setString("keychainDeleted.svc.name.fresh", "stale");
  store.write("fresh", text("v"));
  EXPECT_EQ(keychain->addCalls(), 1);
  EXPECT_EQ(store.read("fresh"), text("v"));
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.fresh"), std::nullopt);
  store.write("fresh", text("w"));  // an update: no second add
  EXPECT_EQ(keychain->addCalls(), 1);
}

TEST_F(KeychainSecretStoreTest, AFailedWriteThrowsTheStatusAndChangesNothing) {
  store.write("k", text("kept"));
  const int adds = keychain->addCalls();
  keychain->failUpdates(KeychainStatus::locked);
  try {
    store.write("k", text("lost"));
    FAIL() << "no error";
  } catch (const KeychainError& e) {
    EXPECT_EQ(e.status(), KeychainStatus::locked);
    EXPECT_EQ(e.code(), -25308);
  }
  EXPECT_EQ(keychain->addCalls(), adds);  // no add after a failed update
  keychain->failUpdates(std::nullopt);
  EXPECT_EQ(store.read("k"), text("kept"));

  defaults->setString("keychainDeleted.svc.name.new", "stale");
  keychain->failAdds(KeychainStatus::failed);
  EXPECT_THROW(store.write("new", text("x")), KeychainError);
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.new"), "stale");
}

TEST_F(KeychainSecretStoreTest, AnUnreachableKeychainReadsNothingAndNeverReportsADeleteAsDone) {
  store.write("k", text("secret-bytes"));
  defaults->setString("keychainDeleted.svc.name.k", "earlier");
  keychain->setOutage(KeychainStatus::notAvailable);
  EXPECT_EQ(store.read("k"), std::nullopt);
  EXPECT_THROW(store.write("k", text("x")), KeychainError);
  test::LogCapture log;
  EXPECT_FALSE(store.remove("k"));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].line,
            "keychain: k could not be deleted (status -25291) nor checked afterwards (status -25291)");
  EXPECT_EQ(defaults->string("keychainDeleted.svc.name.k"), "earlier");
  // A change over an item that cannot be read is refused before the change runs.
  bool ran = false;
  EXPECT_THROW(store.modify("k", [&](const std::optional<Bytes>&) -> std::optional<Bytes> {
    ran = true;
    return text("overwrite");
  }),
               KeychainError);
  EXPECT_FALSE(ran);
  keychain->setOutage(std::nullopt);
  EXPECT_EQ(keychain->itemCount("svc.name", "k"), 1u);
}

TEST_F(KeychainSecretStoreTest, ALockedKeychainNeverEmptiesThePairedDevices) {
  auto secrets = std::make_shared<KeychainSecretStore>("svc.name", defaults, keychain);
  PairingStore pairing(secrets, 1000);
  const auto device = pairing.addDevice("Laptop", Date{1714564800});
  keychain->setOutage(KeychainStatus::locked);
  EXPECT_TRUE(pairing.devices().empty());  // reads as empty while locked...
  EXPECT_THROW(pairing.addDevice("Other", Date{1714564801}), KeychainError);
  EXPECT_THROW(pairing.removeDevice("nothing"), KeychainError);
  pairing.markUsed(device.id, Date{1714564802});  // dropped
  keychain->setOutage(std::nullopt);
  ASSERT_EQ(pairing.devices().size(), 1u);  // ...but nothing was written over it
  EXPECT_EQ(pairing.devices()[0], device);
}

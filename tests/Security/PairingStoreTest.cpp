#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <set>
#include <thread>

#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Support/Log.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using StoreError = PairingStore::StoreError;

namespace {

Bytes bytesOfText(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string asText(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

// Counts the writes that reach a memory store.
class CountingStore final : public SecretStoring {
 public:
  std::optional<Bytes> read(const std::string& a) override { return inner.read(a); }
  void write(const std::string& a, const Bytes& b) override {
    ++writes;
    inner.write(a, b);
  }
  bool remove(const std::string& a) override { return inner.remove(a); }
  void modify(const std::string& a, const Change& change) override {
    inner.modify(a, [&](const std::optional<Bytes>& current) {
      auto next = change(current);
      if (next) ++writes;
      return next;
    });
  }
  MemorySecretStore inner;
  std::atomic<int> writes{0};
};

template <class Code>
void expectFailure(Code&& code, StoreError expected) {
  try {
    code();
    ADD_FAILURE() << "nothing thrown";
  } catch (const PairingStore::Failure& f) {
    EXPECT_EQ(f.error(), expected);
  }
}

class PairingStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<CountingStore> secrets = std::make_shared<CountingStore>();
  PairingStore store{secrets, 1000};
  const Date t{1714564800};
};

}  // namespace

TEST_F(PairingStoreTest, KeepsAtMostTwentyDevicesAndEvictsNone) {
  for (int i = 0; i < 19; ++i) store.addDevice("Device " + std::to_string(i), t + i);
  store.addDevice("Twentieth", t + 19);
  ASSERT_EQ(store.devices().size(), 20u);
  const auto before = secrets->read("devices");
  expectFailure([&] { store.addDevice("One too many", t + 20); }, StoreError::tooManyDevices);
  EXPECT_EQ(secrets->read("devices"), before);
  EXPECT_EQ(store.devices().front().name, "Device 0");
  EXPECT_EQ(PairingStore::maxDevices, 20u);
}

// The limit is what the user sees in the device list and can remove there:
// entries that do not decode neither count nor go.
TEST_F(PairingStoreTest, UndecodableEntriesDoNotFillTheList) {
  std::string list = "[";
  for (int i = 0; i < 20; ++i) {
    if (i) list += ",";
    list += R"({"id":"bad)" + std::to_string(i) + R"(","name":"No key","createdAt":"2024-05-01T12:00:00Z"})";
  }
  secrets->write("devices", bytesOfText(list + "]"));
  ASSERT_TRUE(store.devices().empty());
  for (int i = 0; i < 20; ++i) store.addDevice("Device " + std::to_string(i), t + i);
  EXPECT_EQ(store.devices().size(), 20u);
  expectFailure([&] { store.addDevice("One too many", t + 20); }, StoreError::tooManyDevices);
  EXPECT_EQ(json::parse(asText(secrets->read("devices")))->size(), 40u);
}

TEST_F(PairingStoreTest, ACountOutOfRangeRefusesThePasswordAndWritesNothing) {
  for (int64_t count : {int64_t{0}, int64_t{-5}, int64_t{1} << 32}) {
    PairingStore bad(secrets, count);
    EXPECT_THROW(bad.setPassword("password1"), std::invalid_argument) << count;
  }
  EXPECT_FALSE(store.hasPassword());
  EXPECT_EQ(secrets->writes, 0);
}

TEST_F(PairingStoreTest, ANewDeviceHasItsStoredForm) {
  const auto d = store.addDevice("Ann's laptop", t);
  EXPECT_EQ(d.id.size(), 22u);
  for (char c : d.id) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << d.id;
  EXPECT_EQ(d.key.size(), 32u);
  EXPECT_EQ(d.createdAt, t);
  EXPECT_FALSE(d.lastUsed);
  EXPECT_FALSE(d.relayToken);
  EXPECT_EQ(store.device(d.id), d);
  EXPECT_EQ(store.device("unknown"), std::nullopt);

  const auto stored = json::parse(asText(secrets->read("devices")));
  ASSERT_TRUE(stored && stored->is_array() && stored->size() == 1);
  const auto& entry = (*stored)[0];
  EXPECT_EQ(entry.size(), 4u);  // lastUsed and relayToken are left out, not null
  EXPECT_EQ(entry["id"], d.id);
  EXPECT_EQ(entry["name"], "Ann's laptop");
  EXPECT_EQ(entry["key"], Base64URL::encodeStandard(d.key));
  EXPECT_EQ(entry["createdAt"], "2024-05-01T12:00:00Z");

  store.setRelayToken(d.id, "relay-token");
  store.markUsed(d.id, t + 3600.7);
  const auto updated = json::parse(asText(secrets->read("devices")));
  EXPECT_EQ((*updated)[0]["lastUsed"], "2024-05-01T13:00:00Z");
  EXPECT_EQ((*updated)[0]["relayToken"], "relay-token");
  EXPECT_EQ(store.device(d.id)->lastUsed, t + 3600);

  const auto next = store.addDevice("Second", t);
  EXPECT_NE(next.id, d.id);
  EXPECT_NE(next.key, d.key);
}

TEST_F(PairingStoreTest, CleansNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"Laptop", "Laptop"},
      {"  Laptop \n", "Laptop"},
      {"Ann\tLaptop", "AnnLaptop"},
      {"Ann\nLaptop", "AnnLaptop"},
      {"A\xE2\x80\x8D" "B\xE2\x80\x8E", "AB"},  // zero-width joiner, left-to-right mark
      {" \t\x01\x7F \xE2\x80\x8B", "Unnamed device"},
      {"", "Unnamed device"},
      {std::string(50, 'x'), std::string(40, 'x')},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(PairingStore::cleanName(raw), clean) << raw;
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "e\xCC\x81";  // 45 characters of two scalars each
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "e\xCC\x81";
  EXPECT_EQ(PairingStore::cleanName(accents), forty);
  EXPECT_EQ(store.addDevice(" \t ", t).name, "Unnamed device");
}

TEST_F(PairingStoreTest, ChangesWithoutAMatchWriteOnlyWhereTheyShould) {
  store.addDevice("Laptop", t);
  const auto before = secrets->read("devices");
  const int writes = secrets->writes;
  store.removeDevice("no-such-id");
  EXPECT_EQ(secrets->writes, writes + 1);  // written back unchanged
  EXPECT_EQ(secrets->read("devices"), before);
  store.setRelayToken("no-such-id", "token");
  store.markUsed("no-such-id", t);
  EXPECT_EQ(secrets->writes, writes + 1);
  store.removeAllDevices();
  EXPECT_EQ(asText(secrets->read("devices")), "[]");
}

// markUsed is noexcept: its failure is logged, and logging must not throw
// out of its catch even when the log's uploader throws.
TEST(PairingStoreMarkUsed, AFailureIsLoggedWithoutLeavingEvenWhenTheUploaderThrows) {
  struct BrokenStore final : SecretStoring {
    std::optional<Bytes> read(const std::string&) override { return std::nullopt; }
    void write(const std::string&, const Bytes&) override { throw std::runtime_error("locked"); }
    bool remove(const std::string&) override { return false; }
    void modify(const std::string&, const Change&) override { throw std::runtime_error("locked"); }
  };
  struct Throwing final : LogLineReceiver {
    std::vector<std::string> lines;
    bool add(const std::string& line, const std::optional<std::string>&) override {
      lines.push_back(line);
      throw std::runtime_error("the queue is broken");
    }
  };
  static_assert(noexcept(std::declval<PairingStore&>().markUsed("", Date{})));
  auto before = Log::uploader();
  auto throwing = std::make_shared<Throwing>();
  Log::setUploader(throwing);
  PairingStore(std::make_shared<BrokenStore>(), 1000).markUsed("AAAAAAAAAAAAAAAAAAAAAA", Date{1714564800});
  Log::setUploader(before);
  ASSERT_EQ(throwing->lines.size(), 1u);
  EXPECT_EQ(throwing->lines[0], "pairing: the last use of a device was not saved: locked");
}

TEST_F(PairingStoreTest, OneBadEntryHidesOnlyItselfAndIsNeverDropped) {
  const std::string good = R"({"id":"AAAAAAAAAAAAAAAAAAAAAA","name":"Good","key":"AQID","createdAt":"2024-05-01T12:00:00Z","extra":1})";
  const std::string noKey = R"({"id":"BBBBBBBBBBBBBBBBBBBBBB","name":"No key","createdAt":"2024-05-01T12:00:00Z"})";
  const std::string badDate = R"({"id":"CCCCCCCCCCCCCCCCCCCCCC","name":"Bad date","key":"AQID","createdAt":"yesterday"})";
  secrets->write("devices", bytesOfText("[" + good + "," + noKey + "," + badDate + "]"));
  ASSERT_EQ(store.devices().size(), 1u);
  EXPECT_EQ(store.devices()[0].name, "Good");

  const auto added = store.addDevice("New", t);
  store.markUsed("AAAAAAAAAAAAAAAAAAAAAA", t);
  auto stored = json::parse(asText(secrets->read("devices")));
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[1], *json::parse(noKey));
  EXPECT_EQ((*stored)[2], *json::parse(badDate));
  EXPECT_EQ((*stored)[3]["id"], added.id);

  // Removing by id also removes an entry that cannot be decoded.
  store.removeDevice("BBBBBBBBBBBBBBBBBBBBBB");
  stored = json::parse(asText(secrets->read("devices")));
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[1], *json::parse(badDate));
  EXPECT_EQ(store.devices().size(), 2u);
}

TEST_F(PairingStoreTest, AnUnreadableListIsNeverOverwrittenByAChange) {
  for (const char* bad : {"not json", R"({"id":"x"})", "\xFF\xFE"}) {
    secrets->write("devices", bytesOfText(bad));
    EXPECT_TRUE(store.devices().empty()) << bad;
    expectFailure([&] { store.addDevice("Laptop", t); }, StoreError::unreadableDevices);
    expectFailure([&] { store.removeDevice("x"); }, StoreError::unreadableDevices);
    expectFailure([&] { store.setRelayToken("x", "token"); }, StoreError::unreadableDevices);
    store.markUsed("x", t);  // dropped
    EXPECT_EQ(asText(secrets->read("devices")), bad);
  }
  store.removeAllDevices();  // the one deliberate reset
  EXPECT_EQ(store.addDevice("Laptop", t).name, "Laptop");
  EXPECT_EQ(store.devices().size(), 1u);
}

TEST_F(PairingStoreTest, ConcurrentAddsLoseNothingAndStopAtTwenty) {
  constexpr int kThreads = 25;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        store.addDevice("Device " + std::to_string(i), t);
      } catch (const PairingStore::Failure& f) {
        if (f.error() == StoreError::tooManyDevices) ++refused;
      }
      (void)store.devices();
    });
  }
  for (auto& th : threads) th.join();
  const auto devices = store.devices();
  EXPECT_EQ(devices.size(), 20u);
  EXPECT_EQ(refused, kThreads - 20);
  std::set<std::string> ids;
  for (const auto& d : devices) ids.insert(d.id);
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(PairingStoreTest, PasswordRequirementFollowsTheStoredByte) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"0", false}, {"true", false}, {"11", false}, {"", false}, {"1", true}};
  for (const auto& [item, required] : cases) {
    if (item) {
      secrets->write("require-password", bytesOfText(*item));
    } else {
      secrets->remove("require-password");
    }
    EXPECT_EQ(store.requirePassword(), required) << (item ? *item : "<none>");
  }
}

TEST_F(PairingStoreTest, AccessPasswordRules) {
  test::usedSecret("eight ch");
  expectFailure([&] { store.setRequirePassword(true); }, StoreError::noPassword);
  EXPECT_EQ(secrets->read("require-password"), std::nullopt);
  expectFailure([&] { store.setPassword("seven c"); }, StoreError::passwordTooShort);
  std::string sevenCharacters;
  for (int i = 0; i < 7; ++i) sevenCharacters += "e\xCC\x81";  // 14 scalars, 7 characters
  expectFailure([&] { store.setPassword(sevenCharacters); }, StoreError::passwordTooShort);
  EXPECT_FALSE(store.hasPassword());

  store.setPassword("        ");  // eight blanks are eight characters
  EXPECT_TRUE(store.checkPassword("        "));
  store.setPassword("eight ch");
  EXPECT_EQ(store.record()->iterations, 1000);
  EXPECT_EQ(store.record()->salt.size(), 16u);
  EXPECT_TRUE(store.checkPassword("eight ch"));
  EXPECT_FALSE(store.checkPassword("        "));
  EXPECT_EQ(secrets->read("require-password"), std::nullopt);  // untouched
  store.setRequirePassword(true);
  EXPECT_EQ(secrets->read("require-password"), Bytes{'1'});
  store.setRequirePassword(false);
  EXPECT_EQ(secrets->read("require-password"), Bytes{'0'});
}

TEST_F(PairingStoreTest, CheckPasswordIsFalseWithoutAUsableRecord) {
  EXPECT_FALSE(store.checkPassword("anything"));
  secrets->write("password", bytesOfText("not a record"));
  EXPECT_FALSE(store.checkPassword("anything"));
  EXPECT_FALSE(store.hasPassword());
  auto record = PasswordHasher::make("password1", 1000).value();
  record.iterations = 0;
  secrets->write("password", bytesOfText(*record.json()));
  EXPECT_TRUE(store.hasPassword());
  EXPECT_FALSE(store.checkPassword("password1"));
}

TEST_F(PairingStoreTest, RemovesTheLegacyPairingKey) {
  secrets->write("pairing-key", bytesOfText("old"));
  EXPECT_TRUE(store.removeLegacyPairingKey());
  EXPECT_EQ(secrets->read("pairing-key"), std::nullopt);
  EXPECT_TRUE(store.removeLegacyPairingKey());
}

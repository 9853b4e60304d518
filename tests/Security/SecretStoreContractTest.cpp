#include <gtest/gtest.h>

#include <thread>

#include "TessalyCore/Security/PairingStore.h"
#include "TestSupport/LogAudit.h"
#include "Security/SecretStoreBackends.h"

using namespace tessaly;

namespace {

Bytes bytesOfText(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class Backend>
class SecretStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!backend.available(&why)) GTEST_SKIP() << why;
    store = backend.make();
  }
  Backend backend;
  std::shared_ptr<SecretStoring> store;
};

using Backends = ::testing::Types<test::MemoryBackend, test::FakeKeychainBackend, test::LibsecretBackend>;
TYPED_TEST_SUITE(SecretStoreContract, Backends, test::BackendNames);

}  // namespace

TYPED_TEST(SecretStoreContract, ReadsNothingForAnAccountNeverWritten) {
  EXPECT_EQ(this->store->read("never-written"), std::nullopt);
  EXPECT_TRUE(this->store->remove("never-written"));
}

TYPED_TEST(SecretStoreContract, WritesReplacesAndRemovesEachAccountOnItsOwn) {
  auto& s = *this->store;
  s.write("alpha", bytesOfText("one"));
  s.write("beta", bytesOfText("two"));
  EXPECT_EQ(s.read("alpha"), bytesOfText("one"));
  EXPECT_EQ(s.read("beta"), bytesOfText("two"));
  s.write("alpha", bytesOfText("three"));
  EXPECT_EQ(s.read("alpha"), bytesOfText("three"));
  EXPECT_TRUE(s.remove("alpha"));
  EXPECT_EQ(s.read("alpha"), std::nullopt);
  EXPECT_EQ(s.read("beta"), bytesOfText("two"));
  EXPECT_TRUE(s.remove("alpha"));
  // Another store object over the same items sees the same.
  EXPECT_EQ(this->backend.reopen()->read("beta"), bytesOfText("two"));
}

TYPED_TEST(SecretStoreContract, KeepsArbitraryBytes) {
  auto& s = *this->store;
  const Bytes binary{0x00, 0xFF, 0x00, 0x7F, 0x80, '\n', 0x00};
  Bytes large(4096);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  s.write("binary", binary);
  s.write("large", large);
  EXPECT_EQ(s.read("binary"), binary);
  EXPECT_EQ(s.read("large"), large);
}

TYPED_TEST(SecretStoreContract, ModifyChangesOnlyWhatTheChangeReturns) {
  auto& s = *this->store;
  s.modify("item", [](const std::optional<Bytes>& current) -> std::optional<Bytes> {
    EXPECT_EQ(current, std::nullopt);
    return bytesOfText("first");
  });
  s.modify("item", [](const std::optional<Bytes>& current) -> std::optional<Bytes> {
    EXPECT_EQ(current, bytesOfText("first"));
    return std::nullopt;
  });
  EXPECT_EQ(s.read("item"), bytesOfText("first"));
  EXPECT_THROW(s.modify("item", [](const std::optional<Bytes>&) -> std::optional<Bytes> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(s.read("item"), bytesOfText("first"));
}

TYPED_TEST(SecretStoreContract, ConcurrentChangesAreNeverLost) {
  auto& s = *this->store;
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        s.modify("counter", [](const std::optional<Bytes>& current) -> std::optional<Bytes> {
          const int n = current ? std::stoi(std::string(current->begin(), current->end())) : 0;
          return bytesOfText(std::to_string(n + 1));
        });
        (void)s.read("counter");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.read("counter"), bytesOfText(std::to_string(kThreads * kEach)));
}

TYPED_TEST(SecretStoreContract, PairingStoreRoundTrips) {
  test::usedSecret("correct horse battery");
  PairingStore pairing(this->store, 1000);
  const auto a = pairing.addDevice("Ann's laptop", Date{1714564800});
  const auto b = pairing.addDevice("Phone", Date{1714564801});
  pairing.setRelayToken(b.id, "relay-token-b");
  pairing.markUsed(a.id, Date{1714568400});
  pairing.setPassword("correct horse battery");
  pairing.setRequirePassword(true);

  PairingStore again(this->backend.reopen(), 1000);
  const auto devices = again.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, a.id);
  EXPECT_EQ(devices[0].key, a.key);
  EXPECT_EQ(devices[0].lastUsed, Date{1714568400});
  EXPECT_EQ(devices[1], [&] {
    auto expected = b;
    expected.relayToken = "relay-token-b";
    return expected;
  }());
  EXPECT_TRUE(again.requirePassword());
  EXPECT_TRUE(again.checkPassword("correct horse battery"));
  EXPECT_FALSE(again.checkPassword("correct horse batter"));
  again.removeDevice(a.id);
  EXPECT_EQ(pairing.devices(), std::vector<PairedDevice>{devices[1]});
}

TYPED_TEST(SecretStoreContract, PairingStoreKeepsOtherDevicesPastACorruptEntry) {
  const std::string stored =
      R"([{"id":"AAAAAAAAAAAAAAAAAAAAAA","name":"Good","key":"AQID","createdAt":"2024-05-01T12:00:00Z"},)"
      R"({"id":"BBBBBBBBBBBBBBBBBBBBBB","name":"No key","createdAt":"2024-05-01T12:00:00Z"}])";
  this->store->write("devices", bytesOfText(stored));
  PairingStore pairing(this->store, 1000);
  ASSERT_EQ(pairing.devices().size(), 1u);
  const auto added = pairing.addDevice("New", Date{1714564800});
  const auto devices = pairing.devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Good");
  EXPECT_EQ(devices[1].id, added.id);
  // The undecodable entry is written back as it was.
  const auto item = this->store->read("devices");
  ASSERT_TRUE(item);
  auto value = json::parse(std::string(item->begin(), item->end()));
  ASSERT_TRUE(value && value->is_array());
  ASSERT_EQ(value->size(), 3u);
  EXPECT_EQ((*value)[1], *json::parse(R"({"id":"BBBBBBBBBBBBBBBBBBBBBB","name":"No key","createdAt":"2024-05-01T12:00:00Z"})"));
}

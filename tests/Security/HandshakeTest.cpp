#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Security/PairingCode.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using Rejection = Handshake::Rejection;
using Mode = AuthProof::Mode;

namespace {

const std::string kDeviceId = "123456789";
const std::string kHostNonce = "hostNonce-0123456789ab";
const std::string kViewerNonce = "viewerNonce_0123456789";
const std::string kHostHex = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
const std::string kViewerHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kPairingCode = "ABCD2345";
const std::string kTempPassword = "482913";
const Date kNow{1714564800};

std::string sdpWith(const std::string& hex) {
  std::string pairs;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) pairs += ':';
    pairs += static_cast<char>(toupper(hex[i]));
    pairs += static_cast<char>(toupper(hex[i + 1]));
  }
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 " + pairs + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
}

std::optional<Rejection> rejectionOf(const Handshake::Result& r) {
  if (auto* rej = std::get_if<Rejection>(&r)) return *rej;
  return std::nullopt;
}

// Everything one answer check takes, valid by default; a case changes what it needs.
struct Scenario {
  SignalMessage answer{"answer"};
  std::string offerSDP = sdpWith(kHostHex);
  std::string hostNonce = kHostNonce;
  std::string deviceId = kDeviceId;
  std::optional<PairingWindow> window;
  bool ownerSignInAllowed = false;
  std::optional<TempPassword> temp;
  bool guestAllowed = true;
  Date now = kNow;
  Bytes ownerKey = OwnerModeKey::defaultValue();
  std::shared_ptr<TempKey> tempKey;

  Handshake::Result verify(const PairingStore& store) const {
    return Handshake::verify({.answer = answer,
                              .offerSDP = offerSDP,
                              .hostNonce = hostNonce,
                              .deviceId = deviceId,
                              .store = store,
                              .window = window,
                              .ownerSignInAllowed = ownerSignInAllowed,
                              .temp = temp,
                              .guestAllowed = guestAllowed,
                              .now = now,
                              .ownerKey = ownerKey,
                              .tempKey = tempKey});
  }
};

class HandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pairKey = new Bytes(PairingCode::key(kPairingCode, kDeviceId, kHostNonce));
    tempKey = new Bytes(TempPassword::key(kTempPassword, kDeviceId, kHostNonce));
  }
  static void TearDownTestSuite() {
    delete pairKey;
    delete tempKey;
  }
  static inline Bytes* pairKey = nullptr;
  static inline Bytes* tempKey = nullptr;

  void SetUp() override {
    device = store.addDevice("Laptop", kNow - 86400);
    for (const auto& s : {kPairingCode, kTempPassword, Base64URL::encode(device.key)}) test::usedSecret(s);
  }

  static std::string proof(const Bytes& key, Mode mode, const std::string& credential,
                           AuthProof::Role role = AuthProof::Role::viewer) {
    auto ctx = AuthProof::Context::make(mode, credential, kDeviceId, kHostNonce, kViewerNonce, kHostHex, kViewerHex);
    return AuthProof::compute(key, role, *ctx);
  }

  // A well-formed answer of each mode with the right proof, and the state it needs.
  Scenario valid(Mode mode) const {
    Scenario s;
    s.answer.sdp = sdpWith(kViewerHex);
    s.answer.nonce = kViewerNonce;
    s.answer.mode = std::string(AuthProof::rawValue(mode));
    switch (mode) {
      case Mode::device:
        s.answer.device = device.id;
        s.answer.proof = proof(device.key, mode, device.id);
        break;
      case Mode::pair:
        s.window = PairingWindow(kPairingCode, kNow - 10);
        s.answer.proof = proof(*pairKey, mode, "-");
        break;
      case Mode::temp:
        s.temp = TempPassword(kTempPassword, kNow - 10, false);
        s.answer.proof = proof(*tempKey, mode, "-");
        break;
      case Mode::owner:
        s.ownerSignInAllowed = true;
        break;
    }
    return s;
  }

  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  PairingStore store{secrets, 1000};
  PairedDevice device;
};

}  // namespace

TEST_F(HandshakeTest, NoticeCodesAndNames) {
  const std::tuple<Rejection, const char*, const char*> table[] = {
      {Rejection::malformed, "auth-failed", "malformed"},
      {Rejection::notPaired, "not-paired", "notPaired"},
      {Rejection::pairingClosed, "pairing-closed", "pairingClosed"},
      {Rejection::badProof, "auth-failed", "badProof"},
      {Rejection::ownerNotAllowed, "auth-failed", "ownerNotAllowed"},
      {Rejection::guestClosed, "guest-closed", "guestClosed"},
  };
  for (const auto& [r, code, name] : table) {
    EXPECT_EQ(Handshake::noticeCode(r), code);
    EXPECT_EQ(Handshake::name(r), name);
  }
}

TEST_F(HandshakeTest, EveryModeIsAcceptedWithItsKey) {
  const auto customOwnerKey = Bytes(32, 0x5A);
  struct Expect {
    Mode mode;
    Bytes key;
    bool owner, guest, withDevice;
  };
  const Expect expects[] = {{Mode::device, device.key, false, false, true},
                            {Mode::pair, *pairKey, false, false, false},
                            {Mode::temp, *tempKey, false, true, false},
                            {Mode::owner, customOwnerKey, true, false, false}};
  for (const auto& e : expects) {
    auto s = valid(e.mode);
    s.ownerKey = customOwnerKey;
    const auto result = s.verify(store);
    const auto* accepted = std::get_if<Handshake::Accepted>(&result);
    ASSERT_TRUE(accepted) << AuthProof::rawValue(e.mode) << " rejected as "
                          << Handshake::name(std::get<Rejection>(result));
    EXPECT_EQ(accepted->key, e.key);
    EXPECT_EQ(accepted->isOwner, e.owner);
    EXPECT_EQ(accepted->isGuest, e.guest);
    EXPECT_EQ(accepted->device.has_value(), e.withDevice);
    if (e.withDevice) {
      EXPECT_EQ(*accepted->device, device);
    }
    EXPECT_EQ(accepted->context.mode(), e.mode);
    EXPECT_EQ(accepted->context.deviceId(), kDeviceId);
    EXPECT_EQ(accepted->context.hostFingerprint(), kHostHex);
    EXPECT_EQ(accepted->context.viewerFingerprint(), kViewerHex);
    EXPECT_EQ(accepted->context.credentialId(), e.withDevice ? device.id : "-");
    // The host answers with its own proof over the same key and context.
    const auto hostProof = AuthProof::compute(accepted->key, AuthProof::Role::host, accepted->context);
    EXPECT_TRUE(AuthProof::verify(hostProof, e.key, AuthProof::Role::host, accepted->context));
  }
  // Without a setting, the owner key is the protocol's fixed default.
  const auto result = valid(Mode::owner).verify(store);
  EXPECT_EQ(std::get<Handshake::Accepted>(result).key, AuthProof::defaultOwnerModeKey());
}

TEST_F(HandshakeTest, RejectionsComeInTheirCheckOrder) {
  using Tweak = std::function<void(Scenario&)>;
  struct Case {
    const char* what;
    Mode mode;
    Tweak tweak;
    std::optional<Rejection> expected;  // nothing: accepted
  };
  const std::string shortNonce = "short";
  const Tweak wrongProof = [&](Scenario& s) { s.answer.proof = proof(Bytes(32, 1), Mode::temp, "-"); };
  const Case cases[] = {
      // Shape of the answer comes first, in every mode.
      {"no sdp", Mode::temp, [](Scenario& s) { s.answer.sdp.reset(); }, Rejection::malformed},
      {"no nonce", Mode::device, [](Scenario& s) { s.answer.nonce.reset(); }, Rejection::malformed},
      {"no mode", Mode::pair, [](Scenario& s) { s.answer.mode.reset(); }, Rejection::malformed},
      {"mode in other case", Mode::temp, [](Scenario& s) { s.answer.mode = "Temp"; }, Rejection::malformed},
      {"unknown mode", Mode::temp, [](Scenario& s) { s.answer.mode = "guest"; }, Rejection::malformed},
      {"no sdp even for a disallowed owner", Mode::owner,
       [](Scenario& s) { s.answer.sdp.reset(); s.ownerSignInAllowed = false; }, Rejection::malformed},
      // Owner: the caller's decision, then the context; the proof is never read.
      {"owner not allowed, no proof, bad nonce", Mode::owner,
       [&](Scenario& s) { s.ownerSignInAllowed = false; s.answer.nonce = shortNonce; }, Rejection::ownerNotAllowed},
      {"owner with a bad nonce", Mode::owner, [&](Scenario& s) { s.answer.nonce = shortNonce; }, Rejection::malformed},
      {"owner with any proof", Mode::owner, [](Scenario& s) { s.answer.proof = "garbage"; }, std::nullopt},
      {"owner with a legacy host id", Mode::owner, [](Scenario& s) { s.deviceId = "0123456789ab"; }, Rejection::malformed},
      // A missing proof is malformed before any mode check.
      {"pair without proof and no window", Mode::pair,
       [](Scenario& s) { s.answer.proof.reset(); s.window.reset(); }, Rejection::malformed},
      {"temp without proof while closed", Mode::temp,
       [](Scenario& s) { s.answer.proof.reset(); s.guestAllowed = false; }, Rejection::malformed},
      {"device without proof, unknown", Mode::device,
       [](Scenario& s) { s.answer.proof.reset(); s.answer.device = "unknownunknownunknown0"; }, Rejection::malformed},
      // Device: the id, the lookup, the context, the proof.
      {"device without its id", Mode::device, [](Scenario& s) { s.answer.device.reset(); }, Rejection::malformed},
      {"unknown device with a short nonce", Mode::device,
       [&](Scenario& s) { s.answer.device = "unknownunknownunknown0"; s.answer.nonce = shortNonce; }, Rejection::notPaired},
      {"known device, short nonce", Mode::device, [&](Scenario& s) { s.answer.nonce = shortNonce; }, Rejection::malformed},
      {"known device, no offer fingerprint", Mode::device, [](Scenario& s) { s.offerSDP = "v=0\r\n"; }, Rejection::malformed},
      {"known device, wrong proof", Mode::device, wrongProof, Rejection::badProof},
      {"device proof one character short", Mode::device,
       [](Scenario& s) { s.answer.proof = s.answer.proof->substr(1); }, Rejection::badProof},
      {"device proof with padding", Mode::device, [](Scenario& s) { *s.answer.proof += "="; }, Rejection::badProof},
      {"device proof made as the host", Mode::device,
       [&](Scenario& s) { s.answer.proof = proof(device.key, Mode::device, device.id, AuthProof::Role::host); },
       Rejection::badProof},
      // Pair: the window before anything else about the connection.
      {"no window, bad nonce", Mode::pair, [&](Scenario& s) { s.window.reset(); s.answer.nonce = shortNonce; },
       Rejection::pairingClosed},
      {"window after three failures", Mode::pair,
       [](Scenario& s) { for (int i = 0; i < 3; ++i) s.window->recordFailure(); }, Rejection::pairingClosed},
      {"window after two failures", Mode::pair,
       [](Scenario& s) { for (int i = 0; i < 2; ++i) s.window->recordFailure(); }, std::nullopt},
      {"window at its expiry", Mode::pair, [](Scenario& s) { s.now = s.window->expires; }, Rejection::pairingClosed},
      {"window a second before expiry", Mode::pair, [](Scenario& s) { s.now = s.window->expires - 1; }, std::nullopt},
      {"pair with a device id", Mode::pair, [&](Scenario& s) { s.answer.device = device.id; }, std::nullopt},
      {"pair, no viewer fingerprint", Mode::pair, [](Scenario& s) { s.answer.sdp = "v=0\r\n"; }, Rejection::malformed},
      {"pair, wrong code", Mode::pair, [](Scenario& s) { s.window = PairingWindow("ZZZZ9999", kNow - 10); },
       Rejection::badProof},
      {"pair, another host nonce", Mode::pair, [](Scenario& s) { s.hostNonce = "anotherHostNonce-12345"; },
       Rejection::badProof},
      // Temp: guest access, password, expiry and lock before the context.
      {"guest access off, bad nonce", Mode::temp,
       [&](Scenario& s) { s.guestAllowed = false; s.answer.nonce = shortNonce; }, Rejection::guestClosed},
      {"no password", Mode::temp, [](Scenario& s) { s.temp.reset(); }, Rejection::guestClosed},
      {"at the password's expiry", Mode::temp, [](Scenario& s) { s.now = s.temp->expires; }, Rejection::guestClosed},
      {"a second before expiry", Mode::temp, [](Scenario& s) { s.now = s.temp->expires - 1; }, std::nullopt},
      {"locked one more second", Mode::temp, [](Scenario& s) { s.temp->lockedUntil = s.now + 1; }, Rejection::guestClosed},
      {"lock ends now", Mode::temp, [](Scenario& s) { s.temp->lockedUntil = s.now; }, std::nullopt},
      {"temp, bad host fingerprint", Mode::temp,
       [](Scenario& s) { s.offerSDP = sdpWith(kViewerHex); }, Rejection::badProof},
      {"temp, support code as host id", Mode::temp, [](Scenario& s) { s.deviceId = "012345678"; }, Rejection::badProof},
      {"temp, eight-digit host id", Mode::temp, [](Scenario& s) { s.deviceId = "12345678"; }, Rejection::malformed},
      {"temp, wrong password", Mode::temp, wrongProof, Rejection::badProof},
      {"temp, fingerprints swapped", Mode::temp,
       [](Scenario& s) { s.offerSDP = sdpWith(kViewerHex); s.answer.sdp = sdpWith(kHostHex); }, Rejection::badProof},
      {"temp, other viewer nonce", Mode::temp, [](Scenario& s) { s.answer.nonce = "otherViewerNonce_12345"; },
       Rejection::badProof},
  };
  for (const auto& c : cases) {
    Scenario s = valid(c.mode);
    c.tweak(s);
    EXPECT_EQ(rejectionOf(s.verify(store)), c.expected) << c.what;
  }
}

TEST_F(HandshakeTest, AWatcherSignsInWithTheWatchCodeAsAFixedPassword) {
  test::usedSecret("735102");
  const auto watchKey = TempPassword::key("735102", kDeviceId, kHostNonce);
  Scenario s = valid(Mode::temp);
  s.temp = TempPassword("735102", kNow - 7200, true);  // never expires inside the check
  s.answer.proof = proof(watchKey, Mode::temp, "-");
  const auto result = s.verify(store);
  ASSERT_TRUE(std::holds_alternative<Handshake::Accepted>(result));
  EXPECT_TRUE(std::get<Handshake::Accepted>(result).isGuest);
  EXPECT_EQ(std::get<Handshake::Accepted>(result).key, watchKey);
  // An expired watch code is refused through the guest flag only.
  s.guestAllowed = false;
  EXPECT_EQ(rejectionOf(s.verify(store)), Rejection::guestClosed);
}

TEST_F(HandshakeTest, ATempKeyDerivedAheadCountsOnlyForItsOwnPasswordAndOffer) {
  // Derived ahead for this password and offer: the right proof signs in,
  // another is refused.
  Scenario s = valid(Mode::temp);
  s.tempKey = std::make_shared<TempKey>(kTempPassword, kDeviceId, kHostNonce);
  const auto result = s.verify(store);
  const auto* accepted = std::get_if<Handshake::Accepted>(&result);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->key, *tempKey);
  Scenario wrong = s;
  wrong.answer.proof = proof(TempPassword::key("111111", kDeviceId, kHostNonce), Mode::temp, "-");
  EXPECT_EQ(rejectionOf(wrong.verify(store)), Rejection::badProof);

  // The password changed since, or the key belongs to another offer: it is
  // not used, the password of now decides.
  for (const auto& [password, nonce] : {std::pair{std::string("111111"), kHostNonce},
                                        std::pair{kTempPassword, std::string("another-offer-nonce-00")}}) {
    Scenario old = valid(Mode::temp);
    old.tempKey = std::make_shared<TempKey>(password, kDeviceId, nonce);
    EXPECT_FALSE(rejectionOf(old.verify(store)).has_value()) << password << " " << nonce;
    old.answer.proof = proof(old.tempKey->get(), Mode::temp, "-");
    EXPECT_EQ(rejectionOf(old.verify(store)), Rejection::badProof) << password << " " << nonce;
  }
}

TEST_F(HandshakeTest, ARemovedDeviceIsNoLongerPaired) {
  Scenario s = valid(Mode::device);
  store.removeDevice(device.id);
  EXPECT_EQ(rejectionOf(s.verify(store)), Rejection::notPaired);
}

// The check runs on the blocking queue, after the caller has moved on: the
// request keeps its own copies of the answer and the texts, and a store
// that still reads the same secrets.
TEST_F(HandshakeTest, AQueuedRequestOwnsWhatItChecks) {
  VirtualDispatcher dispatcher;
  std::optional<Handshake::Result> result;
  {
    Scenario s = valid(Mode::device);
    auto caller = std::make_unique<PairingStore>(secrets, 1000);
    Handshake::Request request{.answer = s.answer,
                               .offerSDP = s.offerSDP,
                               .hostNonce = s.hostNonce,
                               .deviceId = s.deviceId,
                               .store = *caller,
                               .window = std::nullopt,
                               .ownerSignInAllowed = false,
                               .temp = std::nullopt,
                               .guestAllowed = false,
                               .now = s.now,
                               .ownerKey = s.ownerKey};
    dispatcher.global().post([&result, request = std::move(request)] { result = Handshake::verify(request); });
    // The caller's answer and texts change and its store goes before the check runs.
    s.answer.proof = "x";
    s.answer.nonce = "y";
    s.offerSDP.assign(s.offerSDP.size(), '?');
    s.hostNonce.assign(s.hostNonce.size(), '?');
    caller.reset();
  }
  dispatcher.runUntilIdle();
  ASSERT_TRUE(result);
  ASSERT_TRUE(std::holds_alternative<Handshake::Accepted>(*result)) << Handshake::name(*rejectionOf(*result));
  EXPECT_EQ(std::get<Handshake::Accepted>(*result).device->id, device.id);
}

#include <gtest/gtest.h>

#include <set>

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Crypto.h"
#include "TestSupport/Hex.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using Mode = AuthProof::Mode;
using Role = AuthProof::Role;

namespace {

const std::string kNonceA(22, 'A');
const std::string kNonceB(22, 'B');
const std::string kFpA(64, 'a');
const std::string kFpB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Bytes key32() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

AuthProof::Context tempContext() {
  return *AuthProof::Context::make(Mode::temp, "-", "123456789", kNonceA, kNonceB, kFpA, kFpB);
}

bool isUrlSafe(const std::string& s) {
  for (char c : s) {
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

TEST(AuthProof, ModesAndRolesParseExactly) {
  for (Mode m : {Mode::device, Mode::pair, Mode::owner, Mode::temp}) EXPECT_EQ(AuthProof::mode(AuthProof::rawValue(m)), m);
  EXPECT_EQ(AuthProof::rawValue(Mode::device), "device");
  EXPECT_EQ(AuthProof::rawValue(Mode::pair), "pair");
  EXPECT_EQ(AuthProof::rawValue(Mode::owner), "owner");
  EXPECT_EQ(AuthProof::rawValue(Mode::temp), "temp");
  EXPECT_EQ(AuthProof::role("host"), Role::host);
  EXPECT_EQ(AuthProof::role("viewer"), Role::viewer);
  for (const char* bad : {"Temp", "TEMP", "temp ", "", "guest"}) EXPECT_FALSE(AuthProof::mode(bad)) << bad;
  for (const char* bad : {"Host", "viewer\n", ""}) EXPECT_FALSE(AuthProof::role(bad)) << bad;
}

TEST(AuthProof, ContextAcceptsOnlyValidFields) {
  struct Case {
    const char* what;
    Mode mode;
    std::string credential;
    std::string deviceId;
    std::string hostNonce;
    std::string viewerNonce;
    std::optional<std::string> hostFp;
    std::optional<std::string> viewerFp;
    bool valid;
  };
  const std::string cred22 = "abcdefghijklmnopqrst-_";
  std::string fpUpper = kFpA;
  fpUpper[10] = 'A';
  const Case cases[] = {
      {"temp", Mode::temp, "-", "123456789", kNonceA, kNonceB, kFpA, kFpB, true},
      {"support code", Mode::pair, "-", "012345678", kNonceA, kNonceB, kFpA, kFpB, true},
      {"owner", Mode::owner, "-", "123456789", kNonceA, kNonceB, kFpA, kFpB, true},
      {"device", Mode::device, cred22, "123456789", kNonceA, kNonceB, kFpA, kFpB, true},
      {"legacy device id", Mode::temp, "-", "0123456789ab", kNonceA, kNonceB, kFpA, kFpB, false},
      {"eight digits", Mode::temp, "-", "12345678", kNonceA, kNonceB, kFpA, kFpB, false},
      {"credential 21", Mode::device, cred22.substr(1), "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"credential 23", Mode::device, cred22 + "x", "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"credential +", Mode::device, "abcdefghijklmnopqrst+_", "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"credential =", Mode::device, "abcdefghijklmnopqrst==", "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"device with -", Mode::device, "-", "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"pair with id", Mode::pair, cred22, "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"temp empty credential", Mode::temp, "", "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"owner with id", Mode::owner, "x", "123456789", kNonceA, kNonceB, kFpA, kFpB, false},
      {"nonce 16", Mode::temp, "-", "123456789", std::string(16, 'n'), std::string(16, 'n'), kFpA, kFpB, true},
      {"nonce 64", Mode::temp, "-", "123456789", std::string(64, 'n'), std::string(64, 'n'), kFpA, kFpB, true},
      {"host nonce 15", Mode::temp, "-", "123456789", std::string(15, 'n'), kNonceB, kFpA, kFpB, false},
      {"viewer nonce 65", Mode::temp, "-", "123456789", kNonceA, std::string(65, 'n'), kFpA, kFpB, false},
      {"nonce with |", Mode::temp, "-", "123456789", kNonceA, kNonceB.substr(1) + "|", kFpA, kFpB, false},
      {"nonce with CR LF", Mode::temp, "-", "123456789", kNonceA.substr(2) + "\r\n", kNonceB, kFpA, kFpB, false},
      {"upper-case fingerprint", Mode::temp, "-", "123456789", kNonceA, kNonceB, fpUpper, kFpB, false},
      {"62 digits", Mode::temp, "-", "123456789", kNonceA, kNonceB, kFpA, kFpB.substr(2), false},
      {"no host fingerprint", Mode::temp, "-", "123456789", kNonceA, kNonceB, std::nullopt, kFpB, false},
      {"no viewer fingerprint", Mode::temp, "-", "123456789", kNonceA, kNonceB, kFpA, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto ctx = AuthProof::Context::make(c.mode, c.credential, c.deviceId, c.hostNonce, c.viewerNonce, c.hostFp, c.viewerFp);
    EXPECT_EQ(ctx.has_value(), c.valid) << c.what;
    if (ctx) {
      EXPECT_EQ(ctx->mode(), c.mode);
      EXPECT_EQ(ctx->credentialId(), c.credential);
      EXPECT_EQ(ctx->deviceId(), c.deviceId);
      EXPECT_EQ(ctx->hostNonce(), c.hostNonce);
      EXPECT_EQ(ctx->viewerNonce(), c.viewerNonce);
      EXPECT_EQ(ctx->hostFingerprint(), *c.hostFp);
      EXPECT_EQ(ctx->viewerFingerprint(), *c.viewerFp);
    }
  }
}

TEST(AuthProof, MessagePutsTheDeviceIdBeforeTheCredential) {
  EXPECT_EQ(AuthProof::message(Role::viewer, tempContext()),
            "QZ2|temp|viewer|123456789|-|" + kNonceA + "|" + kNonceB + "|" + kFpA + "|" + kFpB);
  auto device = *AuthProof::Context::make(Mode::device, "abcdefghijklmnopqrstuv", "012345678", kNonceA, kNonceB, kFpA, kFpB);
  EXPECT_EQ(AuthProof::message(Role::host, device),
            "QZ2|device|host|012345678|abcdefghijklmnopqrstuv|" + kNonceA + "|" + kNonceB + "|" + kFpA + "|" + kFpB);
}

TEST(AuthProof, ComputeGivesTheKnownHmacAnswer) {
  // Computed independently of this code base.
  EXPECT_EQ(AuthProof::compute(key32(), Role::viewer, tempContext()), "kKoHMosjTd_hUEc3HsiW8FU2YxCeP8ClYTE73bOwXMY");
  auto device = *AuthProof::Context::make(Mode::device, "abcdefghijklmnopqrstuv", "012345678", kNonceA, kNonceB, kFpA, kFpB);
  EXPECT_EQ(AuthProof::compute(key32(), Role::host, device), "S5GjNF7Pi3LxUECzTH7e-nIwZZwvCvJ3aQMLN8MPUl4");
}

TEST(AuthProof, AProofHoldsForOneRoleOneKeyAndOneContext) {
  const auto ctx = tempContext();
  const auto viewerProof = AuthProof::compute(key32(), Role::viewer, ctx);
  test::usedSecret(viewerProof);
  test::usedSecret(Base64URL::encode(key32()));
  EXPECT_EQ(viewerProof.size(), 43u);
  EXPECT_EQ(AuthProof::compute(key32(), Role::viewer, ctx), viewerProof);
  EXPECT_TRUE(AuthProof::verify(viewerProof, key32(), Role::viewer, ctx));
  EXPECT_NE(AuthProof::compute(key32(), Role::host, ctx), viewerProof);
  EXPECT_FALSE(AuthProof::verify(viewerProof, key32(), Role::host, ctx));
  Bytes otherKey = key32();
  otherKey[31] ^= 1;
  EXPECT_FALSE(AuthProof::verify(viewerProof, otherKey, Role::viewer, ctx));
  auto swapped = *AuthProof::Context::make(Mode::temp, "-", "123456789", kNonceB, kNonceA, kFpA, kFpB);
  EXPECT_FALSE(AuthProof::verify(viewerProof, key32(), Role::viewer, swapped));
  auto otherFp = *AuthProof::Context::make(Mode::temp, "-", "123456789", kNonceA, kNonceB, kFpB, kFpB);
  EXPECT_FALSE(AuthProof::verify(viewerProof, key32(), Role::viewer, otherFp));
}

TEST(AuthProof, VerifyRefusesProofsOfTheWrongShape) {
  const auto ctx = tempContext();
  const auto proof = AuthProof::compute(key32(), Role::viewer, ctx);
  const std::string ofLength31 = Base64URL::encode(Bytes(31, 1));
  const std::string ofLength33 = Base64URL::encode(Bytes(33, 1));
  for (const std::string& bad : {proof + "=", proof.substr(0, 42), proof + "A", ofLength31, ofLength33,
                                 std::string(""), std::string(43, '+')}) {
    EXPECT_FALSE(AuthProof::verify(bad, key32(), Role::viewer, ctx)) << bad;
  }
}

TEST(AuthProof, RandomValuesHaveTheirLengthAlphabetAndNeverRepeatInARow) {
  std::set<std::string> nonces;
  std::string previous;
  for (int i = 0; i < 2000; ++i) {
    const auto nonce = AuthProof::randomNonce();
    if (i < 5) test::usedSecret(nonce);
    ASSERT_EQ(nonce.size(), 22u);
    ASSERT_TRUE(isUrlSafe(nonce)) << nonce;
    ASSERT_NE(nonce, previous);
    previous = nonce;
    nonces.insert(nonce);
  }
  EXPECT_EQ(nonces.size(), 2000u);
  const auto k1 = AuthProof::randomKey(), k2 = AuthProof::randomKey();
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(AuthProof::randomBytes(0).size(), 0u);
  EXPECT_EQ(AuthProof::randomBytes(1000).size(), 1000u);
}

TEST(AuthProof, DefaultOwnerModeKeyIsTheFixedProtocolValue) {
  EXPECT_EQ(AuthProof::defaultOwnerModeKey(), Crypto::sha256("tessaly-owner-mode/1"));
  EXPECT_EQ(Base64URL::encode(AuthProof::defaultOwnerModeKey()), "8q_gaSeoglw6zMXyf2PaCDamq2B55d3vPVPlARgkLY4");
}

#include <gtest/gtest.h>

#include "TessalyCore/Security/RelayAuth.h"
#include "TessalyCore/Security/RemoteRelay.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;

TEST(RelayAuth, ProofAndTokenAreKnownHmacsOfTheirLabels) {
  const Bytes secret(32, 0x01);
  // Computed independently of this code base.
  EXPECT_EQ(RelayAuth::hostProof(secret, "123456789", "nonce-1"), "7e7y1weAxa_jZ8y5yNI0Qk5DpPClnrwesihaoairVOI");
  EXPECT_EQ(RelayAuth::viewerToken(secret, "123456789", "abcdefghijklmnopqrstuv"),
            "8xzMgNH76qBd58KF1FBWVCND1dV1oNa4frsf9Kb19VI");
  EXPECT_EQ(RelayAuth::minimumSecretLength, 32u);
}

TEST(RelayAuth, ValuesDependOnEveryFieldAndNeverCoincide) {
  const Bytes secret(32, 0x02);
  const auto proof = RelayAuth::hostProof(secret, "123456789", "same");
  test::usedSecret(proof);
  EXPECT_EQ(proof.size(), 43u);
  EXPECT_EQ(RelayAuth::hostProof(secret, "123456789", "same"), proof);
  EXPECT_NE(RelayAuth::hostProof(secret, "123456789", "other"), proof);
  EXPECT_NE(RelayAuth::viewerToken(secret, "123456789", "same"), proof);
  EXPECT_NE(RelayAuth::hostProof(Bytes(32, 0x03), "123456789", "same"), proof);
  EXPECT_EQ(RelayAuth::hostProof(Bytes{}, "123456789", "x").size(), 43u);
  EXPECT_EQ(RelayAuth::viewerToken(Bytes{}, "123456789", "x").size(), 43u);
}

TEST(RemoteRelay, ComparesAddressAndSecret) {
  RemoteRelay a{"wss://relay.example/ws", Bytes(32, 1)};
  EXPECT_EQ(a, (RemoteRelay{"wss://relay.example/ws", Bytes(32, 1)}));
  EXPECT_NE(a, (RemoteRelay{"wss://relay.example/ws", Bytes(32, 2)}));
  EXPECT_NE(a, (RemoteRelay{"wss://relay.example/other", Bytes(32, 1)}));
}

// The sign-in with the temporary password as a recorded vector
// (tests/vectors/temp-proof.json) that the viewer page's tests reproduce
// too: the typed password, both fingerprints, the key, both proofs, and the
// host's check of the answer built from them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/WebRTC/SDPTools.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;

namespace {

// Reads tests/vectors/temp-proof.json under TESSALY_SOURCE_DIR. If the file is missing or is not a
// JSON object, EXPECT_TRUE records a failure and an empty object is returned. Every lookup through
// `s` then yields its default instead of throwing.
json::Value vector() {
  std::ifstream in(std::string(TESSALY_SOURCE_DIR) + "/tests/vectors/temp-proof.json");
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  EXPECT_TRUE(v && v->is_object());
  return v ? *v : json::Value::object();
}

TEST(TempProofVector, TheHostComputesAndAcceptsWhatTheViewerPageComputes) {
  const auto v = vector();
  // Looks up a string field of the vector and falls back to an empty string when the field is
  // absent.
  auto s = [&](const char* name) { return v.value(name, std::string()); };
  // Hands the recorded password and Base64URL key to test::usedSecret from the log-audit support,
  // before any code under test runs.
  test::usedSecret(s("password"));
  test::usedSecret(s("key"));

  // Each value is checked on its own: the typed form must normalise to the stored password, and
  // each SDP must give the fingerprint the page recorded.
  EXPECT_EQ(TempPassword::normalize(s("typed")), s("password"));
  EXPECT_EQ(SDPTools::fingerprint(s("offerSdp")), s("hostFingerprint"));
  EXPECT_EQ(SDPTools::fingerprint(s("answerSdp")), s("viewerFingerprint"));
  // The key is derived from the password, the device ID and the host nonce, then compared in its
  // Base64URL text form.
  const Bytes key = TempPassword::key(s("password"), s("deviceId"), s("hostNonce"));
  EXPECT_EQ(Base64URL::encode(key), s("key"));

  // The context binds the temp mode, the device ID, both nonces and both fingerprints. ASSERT_TRUE
  // ends the test if make returns nothing, so the dereferences below always have a value.
  auto context = AuthProof::Context::make(AuthProof::Mode::temp, "-", s("deviceId"), s("hostNonce"), s("viewerNonce"),
                                          s("hostFingerprint"), s("viewerFingerprint"));
  ASSERT_TRUE(context);
  // The same key and context yield a different proof for each role, and both must equal the page's
  // values.
  EXPECT_EQ(AuthProof::compute(key, AuthProof::Role::viewer, *context), s("viewerProof"));
  EXPECT_EQ(AuthProof::compute(key, AuthProof::Role::host, *context), s("hostProof"));

  // Builds the answer exactly as the viewer page would send it: its SDP, its nonce, mode "temp"
  // and its proof.
  SignalMessage answer("answer");
  answer.sdp = s("answerSdp");
  answer.nonce = s("viewerNonce");
  answer.mode = "temp";
  answer.proof = s("viewerProof");
  const Date now{1.7e9};
  // The pairing store is empty and owner sign-in is off, so this answer is checked through the
  // temporary password built from the recorded one at the same fixed `now`.
  auto result = Handshake::verify({.answer = answer,
                                   .offerSDP = s("offerSdp"),
                                   .hostNonce = s("hostNonce"),
                                   .deviceId = s("deviceId"),
                                   .store = PairingStore(std::make_shared<MemorySecretStore>(), 1000),
                                   .window = std::nullopt,
                                   .ownerSignInAllowed = false,
                                   .temp = TempPassword(s("password"), now, true),
                                   .guestAllowed = true,
                                   .now = now,
                                   .ownerKey = OwnerModeKey::defaultValue()});
  // verify returns a variant. Any alternative other than Accepted fails the ASSERT and ends the
  // test.
  auto* accepted = std::get_if<Handshake::Accepted>(&result);
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->isGuest);
  // The host proof rebuilt from what verify accepted must match the page's recorded hostProof.
  EXPECT_EQ(AuthProof::compute(accepted->key, AuthProof::Role::host, accepted->context), s("hostProof"));
}

}  // namespace

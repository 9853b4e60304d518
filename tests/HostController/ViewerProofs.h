#pragma once
// The viewer's side of the handshake, for tests that play the viewer: the
// SDPs of the offer and the answer, and answers with the proofs a viewer
// computes for each way of signing in.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/WebRTC/SDPTools.h"

namespace tessaly::test::viewer {

inline constexpr const char* nonce = "dmlld2VyLW5vbmNlLTAwMQ";

inline std::string fingerprintLine(char fill) {
  std::string line = "a=fingerprint:sha-256 ";
  for (int i = 0; i < 32; ++i) {
    if (i) line += ":";
    line += std::string(2, fill);
  }
  return line + "\r\n";
}
inline std::string offerSdp() { return "v=0\r\n" + fingerprintLine('A') + "m=video 9\r\n"; }
inline std::string answerSdp() { return "v=0\r\n" + fingerprintLine('B') + "m=video 9\r\n"; }

// The context both ends compute for the viewer's answer to `offer`.
inline AuthProof::Context context(const SignalMessage& offer, AuthProof::Mode mode, const std::string& deviceId,
                                  const std::string& credential = "-") {
  return *AuthProof::Context::make(mode, credential, deviceId, *offer.nonce, nonce, SDPTools::fingerprint(*offer.sdp),
                                   SDPTools::fingerprint(answerSdp()));
}

// The answer of a viewer who signs in with `mode`, proving `key` (no proof
// for the owner).
inline SignalMessage answer(const SignalMessage& offer, const std::string& mode, const std::optional<Bytes>& key,
                            const std::string& deviceId, const std::optional<std::string>& device = std::nullopt) {
  SignalMessage a("answer");
  a.session = offer.session;
  a.sdp = answerSdp();
  a.nonce = nonce;
  a.mode = mode;
  a.device = device;
  if (key) {
    auto m = *AuthProof::mode(mode);
    a.proof = AuthProof::compute(*key, AuthProof::Role::viewer, context(offer, m, deviceId, device.value_or("-")));
  }
  return a;
}

inline SignalMessage guestAnswer(const SignalMessage& offer, const std::string& typed, const std::string& deviceId) {
  return answer(offer, "temp", TempPassword::key(typed, deviceId, *offer.nonce), deviceId);
}

}  // namespace tessaly::test::viewer

#include "TessalyCore/Security/Handshake.h"

#include "TessalyCore/Security/PairingCode.h"
#include "TessalyCore/WebRTC/SDPTools.h"

namespace tessaly {

std::string_view Handshake::noticeCode(Rejection rejection) {
  switch (rejection) {
    case Rejection::notPaired:
      return "not-paired";
    case Rejection::pairingClosed:
      return "pairing-closed";
    case Rejection::guestClosed:
      return "guest-closed";
    case Rejection::malformed:
    case Rejection::badProof:
    case Rejection::ownerNotAllowed:
      return "auth-failed";
  }
  return "auth-failed";
}

std::string_view Handshake::name(Rejection rejection) {
  switch (rejection) {
    case Rejection::malformed:
      return "malformed";
    case Rejection::notPaired:
      return "notPaired";
    case Rejection::pairingClosed:
      return "pairingClosed";
    case Rejection::badProof:
      return "badProof";
    case Rejection::ownerNotAllowed:
      return "ownerNotAllowed";
    case Rejection::guestClosed:
      return "guestClosed";
  }
  return "";
}

Handshake::Result Handshake::verify(const Request& r) {
  const SignalMessage& answer = r.answer;
  if (!answer.sdp || !answer.nonce || !answer.mode) return Rejection::malformed;
  const auto mode = AuthProof::mode(*answer.mode);
  if (!mode) return Rejection::malformed;

  auto context = [&](const std::string& credentialId) {
    return AuthProof::Context::make(*mode, credentialId, std::string(r.deviceId), std::string(r.hostNonce),
                                    *answer.nonce, SDPTools::fingerprint(r.offerSDP), SDPTools::fingerprint(*answer.sdp));
  };

  if (*mode == AuthProof::Mode::owner) {
    if (!r.ownerSignInAllowed) return Rejection::ownerNotAllowed;
    auto ctx = context("-");
    if (!ctx) return Rejection::malformed;
    return Accepted{std::move(*ctx), r.ownerKey, std::nullopt, true, false};
  }

  if (!answer.proof) return Rejection::malformed;
  const std::string& proof = *answer.proof;

  switch (*mode) {
    case AuthProof::Mode::device: {
      if (!answer.device) return Rejection::malformed;
      auto device = r.store.device(*answer.device);
      if (!device) return Rejection::notPaired;
      auto ctx = context(*answer.device);
      if (!ctx) return Rejection::malformed;
      if (!AuthProof::verify(proof, device->key, AuthProof::Role::viewer, *ctx)) return Rejection::badProof;
      Bytes key = device->key;
      return Accepted{std::move(*ctx), std::move(key), std::move(device), false, false};
    }
    case AuthProof::Mode::pair: {
      if (!r.window || !r.window->isOpen(r.now)) return Rejection::pairingClosed;
      auto ctx = context("-");
      if (!ctx) return Rejection::malformed;
      Bytes key = PairingCode::key(r.window->code, r.deviceId, r.hostNonce);
      if (!AuthProof::verify(proof, key, AuthProof::Role::viewer, *ctx)) return Rejection::badProof;
      return Accepted{std::move(*ctx), std::move(key), std::nullopt, false, false};
    }
    case AuthProof::Mode::temp: {
      if (!r.guestAllowed || !r.temp) return Rejection::guestClosed;
      if (!(r.now < r.temp->expires)) return Rejection::guestClosed;
      if (r.temp->lockedUntil && *r.temp->lockedUntil > r.now) return Rejection::guestClosed;
      auto ctx = context("-");
      if (!ctx) return Rejection::malformed;
      Bytes key = r.tempKey && r.tempKey->isFor(r.temp->value, r.deviceId, r.hostNonce)
                      ? r.tempKey->get()
                      : TempPassword::key(r.temp->value, r.deviceId, r.hostNonce);
      if (!AuthProof::verify(proof, key, AuthProof::Role::viewer, *ctx)) return Rejection::badProof;
      return Accepted{std::move(*ctx), std::move(key), std::nullopt, false, true};
    }
    case AuthProof::Mode::owner:
      break;
  }
  return Rejection::malformed;
}

}  // namespace tessaly

#pragma once
// Whether a viewer's signalling "answer" may become the session's answer:
// its shape, its sign-in mode, the credential the mode needs (a paired
// device, an open pairing window, the temporary password or a watch code, or
// the caller's permission for owner sign-in), the nonces and DTLS
// fingerprints, and the viewer's proof.
//
// Checks run in a fixed order and the first failure decides: a missing
// member or unknown mode, then (owner) the caller's permission; for every
// other mode a missing proof, then the credential (unknown device, closed
// window, closed, expired or locked guest access), then the context, then
// the key derivation (PBKDF2 only for a valid context) and the proof.
//
// Pure: no state, no clock (the caller passes `now`), no logging, no
// counting of failures; the store is only read. One pair or temp check costs
// a 200000-round PBKDF2, so callers run it off the main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/OwnerModeKey.h"
#include "TessalyCore/Security/PairedDevice.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Security/TempKey.h"
#include "TessalyCore/Security/TempPassword.h"

namespace tessaly {

struct Handshake {
  struct Accepted {
    AuthProof::Context context;
    Bytes key;  // the shared key of the mode, for the host's own proof
    std::optional<PairedDevice> device;
    bool isOwner = false;
    bool isGuest = false;
    bool operator==(const Accepted&) const = default;
  };

  enum class Rejection { malformed, notPaired, pairingClosed, badProof, ownerNotAllowed, guestClosed };
  // "auth-failed", "not-paired", "pairing-closed" or "guest-closed".
  static std::string_view noticeCode(Rejection rejection);
  // The case name ("malformed", "notPaired", ...).
  static std::string_view name(Rejection rejection);

  // Owns everything it names, so it can be queued to another thread while
  // the caller's own copies change or go (the store's copy shares its
  // secret store).
  struct Request {
    SignalMessage answer;  // sdp, nonce, mode, proof and device are read
    std::string offerSDP;
    std::string hostNonce;
    std::string deviceId;  // the host's device ID, or the support code
    PairingStore store;
    std::optional<PairingWindow> window;  // always absent for a watcher
    // The caller's decision (from the transport's verified identity).
    bool ownerSignInAllowed = false;
    // A watcher's code comes as a fixed password holding its value.
    std::optional<TempPassword> temp;
    bool guestAllowed = false;
    Date now;
    // The owner-mode key setting (OwnerModeKey::current) of the host.
    Bytes ownerKey = OwnerModeKey::defaultValue();
    // The temporary password's key, when it was derived ahead for this
    // offer; used only while it is still the key of `temp`'s value.
    std::shared_ptr<TempKey> tempKey = nullptr;
  };

  using Result = std::variant<Accepted, Rejection>;
  static Result verify(const Request& request);
};

}  // namespace tessaly

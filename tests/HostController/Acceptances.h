#pragma once
// Accepted handshakes of each kind of viewer, for tests that start past the
// answer check: a guest (temporary password), the owner, a paired device,
// and a viewer that proved a pairing code.

#include <optional>

#include "TessalyCore/Security/Handshake.h"

namespace tessaly::test {

inline Handshake::Accepted acceptance(AuthProof::Mode mode, bool owner, bool guest,
                                      std::optional<PairedDevice> device) {
  const std::string credential = device ? device->id : std::string("-");
  auto context = AuthProof::Context::make(mode, credential, "123456789", std::string(22, 'h'), std::string(22, 'v'),
                                          std::string(64, 'a'), std::string(64, 'b'));
  return Handshake::Accepted{*context, Bytes(32, 7), std::move(device), owner, guest};
}

inline Handshake::Accepted guestAcceptance() { return acceptance(AuthProof::Mode::temp, false, true, std::nullopt); }
inline Handshake::Accepted ownerAcceptance() { return acceptance(AuthProof::Mode::owner, true, false, std::nullopt); }
inline Handshake::Accepted pairingAcceptance() { return acceptance(AuthProof::Mode::pair, false, false, std::nullopt); }
inline Handshake::Accepted deviceAcceptance(const PairedDevice& device) {
  return acceptance(AuthProof::Mode::device, false, false, device);
}

}  // namespace tessaly::test

#pragma once
// The host's pairing window and the removal of paired devices.
//
// For 120 s after beginPairing() a new device may pair by proving the
// window's eight-character code. Opening and closing are announced to every
// ready channel that is not the home relay ("pairing-open" with the seconds
// left, "pairing-closed"); the owner hears of both through
// onPairingChanged. A second window replaces the first without closing it:
// nothing is announced for the first, and its expiry no longer fires.
//
// Removing a device first revokes its relay token on every channel, then
// removes it from the store (a store error goes to the caller and nothing
// further happens), then drops the primary viewer when it signed in as that
// device. Removing every device disconnects every viewer, however they
// signed in.
//
// Main queue only. The expiry holds the keeper weakly; the window itself is
// the controller's (HostController::pairingWindow()).

#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Support/Date.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class HostController;
struct SessionHooks;

class PairingWindowKeeper : public std::enable_shared_from_this<PairingWindowKeeper> {
 public:
  static constexpr Duration lifetime = std::chrono::seconds(120);

  static std::shared_ptr<PairingWindowKeeper> make(std::weak_ptr<HostController> host);
  explicit PairingWindowKeeper(std::weak_ptr<HostController> host) : host_(std::move(host)) {}
  ~PairingWindowKeeper() { expiry_.cancel(); }

  // Fills the closePairing slot.
  void install(SessionHooks& hooks);

  // Opens a window with `code` until `now` + 120 s (replacing any earlier
  // one), announces it and answers it.
  PairingWindow beginPairing(std::string code, Date now);
  // Closes the window, if one is open: "pairing-closed", onPairingChanged
  // with none. Without a window nothing is announced or told.
  void closePairing();
  // Throws the store's error when the device cannot be removed.
  void removeDevice(const std::string& id);
  // Throws the store's error when the list cannot be emptied.
  void removeAllDevices();

 private:
  // Sends `message` to the client of every ready channel but the home relay.
  void announce(const std::string& type, std::optional<int64_t> seconds);
  void revoke(const std::string& token);

  std::weak_ptr<HostController> host_;
  TaskHandle expiry_;
};

}  // namespace tessaly

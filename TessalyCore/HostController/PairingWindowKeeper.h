#pragma once
// The host's pairing window and the removal of paired devices.
//
// For 120 s after beginPairing() a new device may pair by proving the
// window's eight-character code. Opening and closing are announced to every
// ready channel that is not the home relay ("pairing-open" with the seconds
// left, "pairing-closed"); the owner hears of both (Road::pairingChanged).
// A second window replaces the first without closing it: nothing is
// announced for the first, and its expiry no longer fires.
//
// Removing a device first revokes its relay token on every channel, then
// removes it from the store (a store error goes to the caller and nothing
// further happens), then drops the primary viewer when it signed in as that
// device. Removing every device disconnects every viewer, however they
// signed in.
//
// Main queue only. The expiry holds the keeper weakly; the window itself is
// the host's (Road::window()).

#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/HostController/ChannelSet.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Support/Date.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class PairingWindowKeeper : public std::enable_shared_from_this<PairingWindowKeeper> {
 public:
  static constexpr Duration lifetime = std::chrono::seconds(120);

  // What the keeper asks of the rest of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The window the host keeps; none while no window is open.
    virtual std::optional<PairingWindow>& window() = 0;
    // Tells the owner of the new window, or of none.
    virtual void pairingChanged(const std::optional<PairingWindow>& window) = 0;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // To the primary viewer through its channel, with its session id.
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    // Ends the primary session and every watcher.
    virtual void disconnectViewer() = 0;
  };

  // `channels` belongs to the owner of `road`, who outlives this keeper.
  static std::shared_ptr<PairingWindowKeeper> make(Executor& main, const ChannelSet& channels,
                                                   std::shared_ptr<PairingStore> pairing, std::weak_ptr<Road> road);
  PairingWindowKeeper(Executor& main, const ChannelSet& channels, std::shared_ptr<PairingStore> pairing,
                      std::weak_ptr<Road> road)
      : main_(main), channels_(channels), pairing_(std::move(pairing)), road_(std::move(road)) {}
  ~PairingWindowKeeper() { expiry_.cancel(); }

  // Opens a window with `code` until `now` + 120 s (replacing any earlier
  // one), announces it and answers it.
  PairingWindow beginPairing(std::string code, Date now);
  // Closes the window, if one is open: "pairing-closed", the owner told of
  // none. Without a window nothing is announced or told.
  void closePairing();
  // Throws the store's error when the device cannot be removed.
  void removeDevice(const std::string& id);
  // Throws the store's error when the list cannot be emptied.
  void removeAllDevices();

 private:
  // Sends `message` to the client of every ready channel but the home relay.
  void announce(const std::string& type, std::optional<int64_t> seconds);
  void revoke(const std::string& token);

  Executor& main_;  // the dispatcher outlives every host
  const ChannelSet& channels_;
  const std::shared_ptr<PairingStore> pairing_;
  std::weak_ptr<Road> road_;
  TaskHandle expiry_;
};

}  // namespace tessaly

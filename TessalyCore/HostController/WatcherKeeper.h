#pragma once
// The further viewers of a running session (mac mode): a viewer that joins
// through the Firebase channel while the primary viewer is signed in becomes
// a watcher instead of being refused. The keeper admits it (at most
// maxViewers viewers, those still signing in counted), makes
// its peer session without extra screens and its offer, runs its 8-second
// answer and 40-second sign-in deadlines, checks and verifies its answer
// (owner sign-in, or the watch code as a fixed temporary password; never a
// paired device, a pairing code or a login), and lets it in once its
// "control" channel opens: "challenge", "hello" as a watcher, the pointer
// and the roster, and from then on the main picture. A signed-in watcher
// may ask for control ("ctl-asked" to the primary viewer, at most once in
// 5 s) and say how it draws the pointer; its mouse and keyboard reach the
// desktop only while it holds control and input is allowed.
//
// A watcher ends only through endWatcher, once. Every late step (offer,
// deadlines, verification, candidates, connection state, channel opening,
// pointer choice) holds the keeper and the watcher weakly and first checks
// that the watcher stored under its session id is still this very one, so
// work for a watcher that ended or was replaced does nothing. The primary
// viewer's session does not guard them: watchers outlive the primary
// session.
//
// Given at construction: the dispatcher, the WebRTC factory, the input
// permission question and the display server, the signalling channels (it
// answers a watcher through the first Firebase channel), the watchers'
// table and the watch code, the temporary password keeper, the pairing
// store, the device ID and the owner key (for the handshake), the picture
// sinks and the held picture, the pointer tracker and feed, the shown
// displays; all owned by the host, which outlives every call it makes here
// and every call made while its road is held. What it asks of the rest of
// the host goes through its road, held weakly: delayed work does nothing
// once the road is gone.
//
// Threads (see ThreadMap.h): main queue. The watcher's peer session has the
// main queue as its owner queue, so its events arrive there, except the
// frames: their handlers run where the frames arrive, read only the
// watcher's atomic gate and the primary viewer's InputGate, hand input to
// the injector's own queue and post the rest to the main queue. The
// verification runs on the dispatcher's global queue over copies of its
// inputs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/PointerTracker.h"
#include "TessalyCore/HostController/ChannelSet.h"
#include "TessalyCore/HostController/PointerFeed.h"
#include "TessalyCore/HostController/TempPasswordKeeper.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Platform/DisplayServer.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/WatchCode.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/FrameSinks.h"
#include "TessalyCore/WebRTC/HeldFrame.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

class InputInjector;
class ViewerSession;

class WatcherKeeper : public std::enable_shared_from_this<WatcherKeeper> {
 public:
  static constexpr double askInterval = 5;  // seconds between two "ctl-asked" of one watcher
  static constexpr Duration answerTimeout = std::chrono::seconds(8);
  static constexpr Duration signInTimeout = std::chrono::seconds(40);
  // Viewers at most, the primary one and those still signing in counted.
  static constexpr int maxViewers = 20;

  // What the keeper asks of the rest of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session (a blank one between sessions).
    virtual ViewerSession& current() = 0;
    // The display shown to the primary viewer (0: all screens).
    virtual uint32_t displayID() const = 0;
    // Whether the pointer is painted into the pictures now, and its new
    // reckoning after a watcher came, went or chose.
    virtual bool pointerInVideo() const = 0;
    virtual void updatePointerInVideo() = 0;
    // Sends every signed-in viewer the roster.
    virtual void broadcastRoster() = 0;
    virtual void stopCaptureIfNobodyWatches() = 0;
    // The input injector, built on first use; and the release of what it
    // holds down, when it was built.
    virtual const std::shared_ptr<InputInjector>& injectorHandle() = 0;
    virtual void releaseInput() = 0;
    // The viewers changed (a watcher ended).
    virtual void viewersChanged() = 0;
  };

  // The long-lived objects the keeper uses; the host owns them.
  struct Parts {
    Dispatcher& dispatcher;
    // Null: no watcher can be admitted.
    PeerConnectionFactory* peerConnections = nullptr;
    // Whether input may be injected; none: never.
    std::function<bool()> inputTrusted;
    std::shared_ptr<DisplayServer> screens;
    const ChannelSet& channels;
    std::map<std::string, std::shared_ptr<Watcher>>& watchers;
    std::optional<WatchCode>& watchCode;
    TempPasswordKeeper& temp;
    std::shared_ptr<PairingStore> pairing;
    std::string deviceId;
    Bytes ownerKey;
    FrameSinks& sinks;
    HeldFrame& heldFrame;
    PointerTracker& pointerTracker;
    PointerFeed& pointerFeed;
    // The displays offered to viewers.
    const std::vector<DisplayInfo>& displays;
  };

  static std::shared_ptr<WatcherKeeper> make(Parts parts, std::weak_ptr<Road> road);
  WatcherKeeper(Parts parts, std::weak_ptr<Road> road) : parts_(std::move(parts)), road_(std::move(road)) {}

  // A "viewer-joined" that the controller hands on as a further viewer.
  void startWatcher(const SignalMessage& joined, const std::shared_ptr<Channel>& via);
  // The watcher's "answer".
  void handleWatcherAnswer(const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer);

  // Ends a watcher once, when it is the one stored under its session id;
  // asks the Firebase channel to drop it (`drop`) and tells it `notice` when
  // given.
  void endWatcher(const std::shared_ptr<Watcher>& watcher, const std::string& reason, bool drop,
                  const std::optional<std::string>& notice);
  // Ends every watcher so.
  void endAll(const std::string& reason, bool drop);

  // Watchers admitted in the keeper's life; it only grows.
  uint64_t watcherCounter() const { return watcherCounter_; }

 private:
  // The handlers of the watcher's peer session.
  PeerSession::Handlers wireWatcher(const std::shared_ptr<Watcher>& watcher);
  void offerMade(const std::shared_ptr<Watcher>& watcher, Expected<std::string> sdp);
  // Runs `check` on the main queue after `delay` while the watcher is
  // current; a reason it answers ends the watcher ("auth-failed", dropped).
  TaskHandle watcherDeadline(Duration delay, const std::shared_ptr<Watcher>& watcher,
                             std::function<std::optional<std::string>(const Watcher&)> check);
  void verified(const std::shared_ptr<Watcher>& watcher, const Handshake::Result& result, const SignalMessage& answer,
                const std::shared_ptr<PeerSession>& peer);
  void refused(Road& road, const std::shared_ptr<Watcher>& watcher, Handshake::Rejection rejection,
               const SignalMessage& answer);
  void controlOpen(const std::shared_ptr<Watcher>& watcher);
  void watcherSignedIn(const std::shared_ptr<Watcher>& watcher, const Handshake::Accepted& accepted);
  void watcherAsked(const std::shared_ptr<Watcher>& watcher);
  void pointerChoice(const std::shared_ptr<Watcher>& watcher, bool drawsPointer);
  // The road while `watcher` is the one stored under its session id.
  std::shared_ptr<Road> roadFor(const std::shared_ptr<Watcher>& watcher) const;
  // Sends `message` to the watcher through the Firebase channel, when there
  // is one.
  void sendTo(const Watcher& watcher, SignalMessage message) const;
  // Watchers signed in.
  int signedInCount() const;
  Executor& main() const { return parts_.dispatcher.main(); }

  Parts parts_;
  std::weak_ptr<Road> road_;
  uint64_t watcherCounter_ = 0;
};

}  // namespace tessaly

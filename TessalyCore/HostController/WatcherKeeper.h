#pragma once
// The further viewers of a running session (mac mode): a viewer that joins
// through the Firebase channel while the primary viewer is signed in becomes
// a watcher instead of being refused. The keeper admits it (at most
// HostController::maxViewers viewers, those still signing in counted), makes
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
// A watcher ends only through HostController::endWatcher. Every late step
// (offer, deadlines, verification, candidates, connection state, channel
// opening, pointer choice) first checks that the watcher stored under its
// session id is still this very one, so work for a watcher that ended or
// was replaced does nothing. The primary viewer's session does
// not guard them: watchers outlive the primary session.
//
// Threads (see ThreadMap.h): main queue. The watcher's peer session has the
// main queue as its owner queue, so its events arrive there, except the
// frames: their handlers run where the frames arrive, read only the
// watcher's atomic gate and the primary viewer's InputGate, hand input to
// the injector's own queue and post the rest to the main queue. The
// verification runs on the dispatcher's global queue over copies of its
// inputs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/HostController/Channel.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

class HostController;
struct SessionHooks;

class WatcherKeeper : public std::enable_shared_from_this<WatcherKeeper> {
 public:
  static constexpr double askInterval = 5;  // seconds between two "ctl-asked" of one watcher

  static std::shared_ptr<WatcherKeeper> make(std::weak_ptr<HostController> host);
  explicit WatcherKeeper(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the startWatcher and handleWatcherAnswer slots.
  void install(SessionHooks& hooks);

  // A "viewer-joined" that the controller hands on as a further viewer.
  void startWatcher(const SignalMessage& joined, const std::shared_ptr<Channel>& via);
  // The watcher's "answer".
  void handleWatcherAnswer(const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer);

  // Watchers admitted in the controller's life; it only grows.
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
  void refused(HostController& host, const std::shared_ptr<Watcher>& watcher, Handshake::Rejection rejection,
               const SignalMessage& answer);
  void controlOpen(const std::shared_ptr<Watcher>& watcher);
  void watcherSignedIn(const std::shared_ptr<Watcher>& watcher, const Handshake::Accepted& accepted);
  void watcherAsked(const std::shared_ptr<Watcher>& watcher);
  void pointerChoice(const std::shared_ptr<Watcher>& watcher, bool drawsPointer);
  // The controller while `watcher` is the one stored under its session id.
  std::shared_ptr<HostController> current(const std::shared_ptr<Watcher>& watcher) const;
  // Sends `message` to the watcher through the Firebase channel, when there
  // is one.
  static void sendTo(HostController& host, const Watcher& watcher, SignalMessage message);

  std::weak_ptr<HostController> host_;
  uint64_t watcherCounter_ = 0;
};

}  // namespace tessaly

// The controller's side of signalling: channel states, messages, the end of
// the primary session.
#include <utility>

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/HostController/SecondsLeft.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/IceKinds.h"

namespace tessaly {

void HostController::remoteChanged() {
  if (onRemoteChanged_) onRemoteChanged_();
}

// Each state change records the channel's readiness, tells listeners about it when the channel is
// not the home one, and then adjusts the overall status; it never sets the status from the home
// channel's state alone.
void HostController::relayStateChanged(SignalClient::State state, const std::shared_ptr<Channel>& channel) {
  const bool remote = channel->kind != Channel::Kind::home;
  switch (state) {
    case SignalClient::State::ready:
      channel->ready = true;
      if (remote) remoteChanged();
      // Waiting is shown only while no primary peer exists, so a running session keeps its status
      // when a channel becomes ready.
      if (!viewer_->peer) setStatus(Status::waiting());
      break;
    case SignalClient::State::connecting:
      channel->ready = false;
      if (remote) remoteChanged();
      // Falls back to connecting only once no channel at all is ready.
      if (!channels_.anyReady()) setStatus(Status::connecting());
      break;
    case SignalClient::State::offline:
      channel->ready = false;
      // Losing the channel the primary viewer came in on ends that session; losses on other
      // channels leave it running.
      if (channel == viewer_->active) endSession("relay connection lost");
      // Watchers are only ever started from the firebase channel, so only its loss ends them all.
      if (channel->kind == Channel::Kind::firebase) watcherKeeper_->endAll("relay connection lost", false);
      if (remote) remoteChanged();
      // A stopped controller stays stopped even after every channel drops.
      if (!status_.is(Status::Kind::stopped) && !channels_.anyReady()) setStatus(Status::connecting());
      break;
  }
}

// Looks up the watcher by the message's session; it gives null both when the message has no
// session and when no watcher matches, so callers then try the primary viewer.
std::shared_ptr<Watcher> HostController::watcherOf(const SignalMessage& message) const {
  if (!message.session) return nullptr;
  auto it = watchers_.find(*message.session);
  return it == watchers_.end() ? nullptr : it->second;
}

void HostController::handle(const SignalMessage& message, const std::shared_ptr<Channel>& channel) {
  const std::string& t = message.t;
  if (t == "host-ready") {
    // A missing server list becomes empty and replaces any list kept from an earlier host-ready.
    channel->iceServers = message.iceServers.value_or(std::vector<IceServerConfig>{});
    channel->lastError.reset();
    warmRelay(channel);
    // The home channel only gets the relay warm-up, which does nothing for it; it is never
    // announced, reported to listeners or sent pairing-open.
    if (channel->kind == Channel::Kind::home) return;
    const Date now = temp_->now();
    if (channel->kind == Channel::Kind::firebase) temp_->announce(true, now);
    remoteChanged();
    if (pairingWindow_ && pairingWindow_->isOpen(now)) {
      SignalMessage open("pairing-open");
      // The same now value is used for the open check and the remaining time, so both agree.
      open.seconds = secondsLeft(pairingWindow_->expires, now);
      channel->client->send(open);
    }
  } else if (t == "viewer-joined") {
    viewerJoined(message, channel);
  } else if (t == "answer") {
    // Messages for a watcher's session go to that watcher first; only otherwise is the channel
    // checked as the primary viewer's.
    if (auto w = watcherOf(message)) {
      watcherKeeper_->handleWatcherAnswer(w, message);
    } else if (viewer_->owns(message, *channel)) {
      answerCheck_->handle(message);
    }
  } else if (t == "ice") {
    if (auto w = watcherOf(message)) {
      w->addrRemote.add(message.candidate);
      if (w->peer) w->peer->addRemoteCandidate(message);
    } else if (viewer_->owns(message, *channel)) {
      // A candidate's type is recorded only when IceKinds recognises it, while its address is kept
      // either way.
      if (auto kind = IceKinds::type(message.candidate)) viewer_->iceRemote.insert(*kind);
      viewer_->addrRemote.add(message.candidate);
      if (viewer_->peer) viewer_->peer->addRemoteCandidate(message);
    }
  } else if (t == "peer-left") {
    if (auto w = watcherOf(message)) {
      endWatcher(w, "viewer left", false, std::nullopt);
    } else if (viewer_->owns(message, *channel)) {
      endSession("viewer left");
    }
  } else if (t == "error") {
    const std::string code = message.code.value_or("unknown");
    // A refusal on the home channel becomes the visible status; on other channels it is stored on
    // the channel and reported as a remote change.
    if (channel->kind == Channel::Kind::home) {
      setStatus(Status::problem("Relay refused the connection: " + code));
    } else {
      channel->lastError = code;
      remoteChanged();
    }
  }
}

void HostController::viewerJoined(const SignalMessage& message, const std::shared_ptr<Channel>& channel) {
  if (viewer_->active) {
    // A second viewer becomes a watcher only on firebase, outside support mode, with a primary
    // peer, an open gate and a session id; anyone else gets busy and is then dropped.
    if (channel->kind == Channel::Kind::firebase && !isSupport_ && viewer_->peer && viewer_->gate.value() &&
        message.session) {
      watcherKeeper_->startWatcher(message, channel);
      return;
    }
    SignalMessage busy("error");
    busy.code = "busy";
    busy.session = message.session;
    channel->client->send(busy);
    SignalMessage drop("drop-viewer");
    drop.session = message.session;
    channel->client->send(drop);
    return;
  }
  // The slot is claimed before the session starts, so any further viewer-joined meanwhile takes
  // the busy path above.
  viewer_->active = channel;
  viewer_->viewerProvider = message.provider;
  viewer_->viewerEmail = message.email;
  viewer_->viewerSource = SessionSource(message.from, message.fromName);
  if (sessionStartForTests_)
    sessionStartForTests_(message.session);
  else
    sessionStart_->start(message.session);
}

void HostController::send(SignalMessage message) {
  // Any session already on the message is replaced by the primary one, and the message is dropped
  // silently when no channel is active.
  if (viewer_->primarySession) message.session = viewer_->primarySession;
  if (viewer_->active) viewer_->active->client->send(message);
}

void HostController::warmRelay(const std::shared_ptr<Channel>& channel) {
  if (channel->kind != Channel::Kind::firebase) return;
  // Weak captures keep the repeating timer from holding the controller or the channel alive; once
  // the channel is gone each tick returns at once.
  std::weak_ptr<HostController> weakSelf = weak_from_this();
  std::weak_ptr<Channel> weakChannel = channel;
  auto step = [weakSelf, weakChannel] {
    auto c = weakChannel.lock();
    if (!c) return;
    auto base = c->iceServers;
    // The server list is copied per tick, so the note is paired with the list this warm-up
    // actually used.
    c->client->warmRelay(base, [weakSelf, base](std::optional<RelayServers::Result> result) {
      auto self = weakSelf.lock();
      if (!self || !result) return;
      self->relayNote_.note(*result, base);
    });
  };
  step();
  // Cancelling first keeps repeated host-ready messages from stacking timers; step already ran
  // once, so the interval only covers later warm-ups.
  relayWarmTimer_.cancel();
  relayWarmTimer_ = main().every(relayWarmInterval, step);
}

void HostController::endSession(const std::string& reason) {
  // Kept to the end of this turn of the main queue: callers up the stack
  // may still read it.
  const std::shared_ptr<ViewerSession> ended = viewer_;
  ViewerSession& v = *ended;
  v.consentPending = false;
  linkWatch_->logLinkAddresses();
  peerWiring_->stopLinkWatch();
  Log::info("session ended: " + reason);
  v.active = nullptr;
  v.markEnded();
  v.gate.setValue(false);
  v.restricted.setValue(false);
  v.answerDeadline.cancel();
  v.answerDeadline = TaskHandle();
  v.signInDeadline.cancel();
  v.signInDeadline = TaskHandle();
  v.hostNonce.reset();
  v.tempKey.reset();
  v.offerSDP.reset();
  v.accepted.reset();
  v.verifying = false;
  v.switchingDisplay = false;
  v.pendingDisplay.reset();
  v.loginAttempts = 0;
  capturer().setAudioHandler(nullptr);
  v.soundOn.setValue(false);
  features_->end();
  v.lockTimer.cancel();
  v.lockTimer = TaskHandle();
  overlays_->stopWhiteboard();
  overlays_->endBlackScreen();
  power_->restoreDisplayPower();
  // Nobody holds control without the primary viewer. Stored before the
  // release, as the session's end is: input still queued for the desktop
  // then finds its viewer out of control when its turn comes.
  if (v.peer) v.controllerToken.setValue(ControlHolder::none());
  if (injector_) injector_->releaseAll();  // nothing is held before the first use
  // Copied here because v.peer is cleared below while screen, sink and close steps still need it.
  auto peer = v.peer;
  v.adminDrawsPointer.reset();
  qualityWatch_->stopBandwidthWatch();
  v.qualityMode = QualityMode::automatic;
  extraScreens().stop(peer);
  v.inputDisplay.setValue(std::nullopt);
  v.wantedExtras.clear();
  if (peer) {
    v.peer = nullptr;
    sinks().remove(peer);
    // An active session's peer is closed through the usage keeper; in any other status it is
    // closed directly.
    if (status_.is(Status::Kind::active))
      usage_->closeKeepingUsage(peer);
    else
      peer->close();
  }
  v.primarySession.reset();
  // Only a session that had a peer re-announces after a watch code and broadcasts the roster.
  if (peer) {
    if (watchCode_) {
      watchCode_.reset();
      temp_->announce(true, temp_->now());
    }
    helloRoster_->broadcastRoster();
  }
  captureStart_->stopCaptureIfNobodyWatches();
  pointerInVideo_->update();
  // The next session is built from the ended one and published to the current-viewer holder at
  // once.
  viewer_ = ViewerSession::next(v);
  currentViewer_->set(viewer_);
  main().post([ended] {});
  // Waiting returns only if some channel is ready and no problem or stop status would be hidden by
  // it.
  if (channels_.anyReady() && !status_.is(Status::Kind::problem) && !status_.is(Status::Kind::stopped))
    setStatus(Status::waiting());
}

void HostController::disconnectViewer() {
  if (viewer_->peer) {
    // Sent before endSession, because that clears the active channel and primary session, after
    // which send would do nothing.
    send(SignalMessage("drop-viewer"));
    endSession("disconnected from the menu");
  }
  // Watchers are ended whether or not a primary peer existed.
  watcherKeeper_->endAll("disconnected from the menu", true);
}

}  // namespace tessaly

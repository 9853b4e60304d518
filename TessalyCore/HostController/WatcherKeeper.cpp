#include "TessalyCore/HostController/WatcherKeeper.h"

#include <algorithm>
#include <utility>

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Protocol/ChallengeMessage.h"
#include "TessalyCore/Protocol/ControlAsked.h"
#include "TessalyCore/Protocol/ControlMessage.h"
#include "TessalyCore/Protocol/HostHello.h"
#include "TessalyCore/Protocol/PointerVideoMessage.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Security/SignInLog.h"
#include "TessalyCore/Security/TempPassword.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

constexpr const char* kAuthFailed = "auth-failed";

bool isInput(ControlMessage::Kind kind) {
  using Kind = ControlMessage::Kind;
  return kind == Kind::move || kind == Kind::btn || kind == Kind::wheel || kind == Kind::key || kind == Kind::release;
}

// Whether one watcher may act on the desktop: read where its frames arrive,
// and again on the injector's queue just before each of its events runs, in
// order with the release of what is held, so that an event checked just
// before control moved or the watcher ended never lands after that release.
struct WatcherAdmission final : InputInjector::Admission {
  std::shared_ptr<std::atomic<bool>> signedIn;  // the watcher's gate, closed at its end
  std::shared_ptr<InputGate> primary;           // who holds control
  std::function<bool()> inputTrusted;
  ControlHolder holder = ControlHolder::none();  // this watcher as the holder of control

  // Signed in and holding control.
  bool open() const { return signedIn->load() && primary->controllerToken.is(holder); }
  // And the desktop allows synthetic input (asked every time).
  bool admits() const override { return signedIn->load() && primary->mayInject(holder, inputTrusted); }
};

// What the frame handlers of one watcher hold. They run where the frames
// arrive, so they hold nothing there that could end a watcher or the
// host: the watcher's and the primary viewer's gates, the injector and the
// permission question, and weak references that are only taken on the main
// queue.
struct WatcherFrames {
  std::weak_ptr<Watcher> watcher;
  std::weak_ptr<WatcherKeeper> keeper;
  std::shared_ptr<std::atomic<bool>> signedIn;  // the watcher's gate
  std::shared_ptr<const WatcherAdmission> admission;
  std::shared_ptr<InputInjector> injector;
  Executor* main = nullptr;  // the dispatcher outlives every host

  // Hands input to the injector's queue, where it runs while the watcher
  // may still act.
  void inject(const ControlMessage& message) const {
    if (admission->open()) injector->handle(message, admission);
  }
};

}  // namespace

std::shared_ptr<WatcherKeeper> WatcherKeeper::make(Parts parts, std::weak_ptr<Road> road) {
  return std::make_shared<WatcherKeeper>(std::move(parts), std::move(road));
}

std::shared_ptr<WatcherKeeper::Road> WatcherKeeper::roadFor(const std::shared_ptr<Watcher>& watcher) const {
  auto road = road_.lock();
  if (!road || !watcher) return nullptr;
  auto it = parts_.watchers.find(watcher->session);
  if (it == parts_.watchers.end() || it->second != watcher) return nullptr;
  return road;
}

void WatcherKeeper::sendTo(const Watcher& watcher, SignalMessage message) const {
  auto channel = parts_.channels.first(Channel::Kind::firebase);
  if (!channel) return;
  message.session = watcher.session;
  channel->client->send(message);
}

// ---- admission ----

void WatcherKeeper::startWatcher(const SignalMessage& joined, const std::shared_ptr<Channel>& via) {
  auto road = road_.lock();
  if (!road || !joined.session || !via) return;
  const ViewerSession& v = road->current();
  const std::string& session = *joined.session;
  auto reply = [&](SignalMessage message) {
    message.session = session;
    via->client->send(message);
  };

  // Every watcher counts, signed in or still signing in.
  const size_t viewers = parts_.watchers.size() + ((v.peer && v.gate.value()) ? 1 : 0);
  if (viewers >= static_cast<size_t>(maxViewers)) {
    SignalMessage busy("error");
    busy.code = "busy";
    reply(busy);
    reply(SignalMessage("drop-viewer"));
    return;
  }

  const uint64_t gen = ++watcherCounter_;
  std::string name = joined.email ? *joined.email : "Viewer " + std::to_string(gen + 1);
  auto watcher = std::make_shared<Watcher>(session, gen, joined.provider, joined.email, std::move(name),
                                           SessionSource(joined.from, joined.fromName), main().now());

  std::vector<IceServerConfig> servers = via->iceServers;
  if (auto cached = via->client->cachedRelayServers()) servers = *cached;
  auto* factory = parts_.peerConnections;
  auto peer = factory ? PeerSession::create(parts_.dispatcher, *factory, {.iceServers = std::move(servers), .extraScreens = 0, .framesWhereReceived = true},
                                            main(),
                                            wireWatcher(watcher))
                      : nullptr;
  if (!peer) {
    reply(SignalMessage("drop-viewer"));
    return;
  }
  watcher->peer = peer;
  parts_.watchers[session] = watcher;
  watcher->hostNonce = AuthProof::randomNonce();

  // The offer comes back on the main queue, the peer session's owner queue.
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  peer->createOffer([weak, watcher = std::weak_ptr<Watcher>(watcher)](Expected<std::string> sdp) {
    auto self = weak.lock();
    auto w = watcher.lock();
    if (self && w) self->offerMade(w, std::move(sdp));
  });
}

void WatcherKeeper::offerMade(const std::shared_ptr<Watcher>& watcher, Expected<std::string> sdp) {
  auto road = roadFor(watcher);
  if (!road) return;
  if (!sdp) {
    endWatcher(watcher, "offer failed", true, std::string("capture-failed"));
    return;
  }
  watcher->offerSDP = *sdp;
  SignalMessage offer("offer");
  offer.sdp = *sdp;
  offer.nonce = watcher->hostNonce;
  offer.pairing = false;
  sendTo(*watcher, offer);
  // A viewer makes its connection from the offer: candidates only after it.
  for (const auto& held : std::exchange(watcher->heldCandidates, {})) sendTo(*watcher, held);
  watcher->deadlines.push_back(
      watcherDeadline(answerTimeout, watcher, [](const Watcher& w) -> std::optional<std::string> {
        if (w.accepted) return std::nullopt;
        return std::string("no answer in time");
      }));
  watcher->deadlines.push_back(
      watcherDeadline(signInTimeout, watcher, [](const Watcher& w) -> std::optional<std::string> {
        if (w.gate.load()) return std::nullopt;
        return std::string("sign-in not completed in time");
      }));
}

TaskHandle WatcherKeeper::watcherDeadline(Duration delay, const std::shared_ptr<Watcher>& watcher,
                                          std::function<std::optional<std::string>(const Watcher&)> check) {
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  std::weak_ptr<Watcher> weakWatcher = watcher;
  return main().postAfter(delay, [weak, weakWatcher, check = std::move(check)] {
    auto self = weak.lock();
    auto w = weakWatcher.lock();
    if (!self || !w) return;
    auto road = self->roadFor(w);
    if (!road) return;
    if (auto reason = check(*w)) self->endWatcher(w, *reason, true, std::string(kAuthFailed));
  });
}

// ---- the answer ----

void WatcherKeeper::handleWatcherAnswer(const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer) {
  auto road = roadFor(watcher);
  if (!road) return;
  const bool modeTaken = answer.mode == "owner" || answer.mode == "temp";
  if (!watcher->peer || watcher->accepted || watcher->verifying || !watcher->hostNonce || !watcher->offerSDP ||
      !answer.sdp || !modeTaken) {
    endWatcher(watcher, "unexpected or malformed answer", true, std::string(kAuthFailed));
    return;
  }
  watcher->verifying = true;

  const Date now = parts_.temp.now();
  const auto& code = parts_.watchCode;
  std::optional<TempPassword> temp;
  if (code) {
    TempPassword fixed(code->value, now, true);
    fixed.expires = Date::distantFuture();
    temp = std::move(fixed);
  }
  // Owner sign-in rests on the provider of the watcher's own session record,
  // which the database ties to the account that wrote it.
  auto request = std::make_shared<Handshake::Request>(Handshake::Request{
      .answer = answer,
      .offerSDP = *watcher->offerSDP,
      .hostNonce = *watcher->hostNonce,
      .deviceId = parts_.deviceId,
      .store = *parts_.pairing,
      .window = std::nullopt,
      .ownerSignInAllowed = watcher->provider == SessionSource::googleProviderId,
      .temp = std::move(temp),
      .guestAllowed = code && code->isUsable(now),
      .now = Date{},
      .ownerKey = parts_.ownerKey,
  });

  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  std::weak_ptr<Watcher> weakWatcher = watcher;
  auto peer = watcher->peer;
  Executor* mainQueue = &main();
  WallClock* clock = &parts_.dispatcher.wallClock();
  parts_.dispatcher.global().post([weak, weakWatcher, request, peer, mainQueue, clock] {
    request->now = Date::now(*clock);
    auto result = Handshake::verify(*request);
    mainQueue->post([weak, weakWatcher, request, peer, result = std::move(result)] {
      auto self = weak.lock();
      auto w = weakWatcher.lock();
      if (self && w) self->verified(w, result, request->answer, peer);
    });
  });
}

void WatcherKeeper::verified(const std::shared_ptr<Watcher>& watcher, const Handshake::Result& result,
                             const SignalMessage& answer, const std::shared_ptr<PeerSession>& peer) {
  auto road = roadFor(watcher);
  if (!road) return;
  watcher->verifying = false;
  if (const auto* rejection = std::get_if<Handshake::Rejection>(&result)) {
    refused(*road, watcher, *rejection, answer);
    return;
  }
  const auto& accepted = std::get<Handshake::Accepted>(result);
  // Watchers never log in: one that would have to, while the access
  // password is required, stays out.
  if ((accepted.device || accepted.isOwner) && parts_.pairing->requirePassword()) {
    endWatcher(watcher, "a password is required", true, std::string("watch-locked"));
    return;
  }
  watcher->accepted = accepted;
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  peer->setRemoteAnswer(*answer.sdp, [weak, watcher = std::weak_ptr<Watcher>(watcher)](Expected<void> done) {
    if (done) return;
    auto self = weak.lock();
    auto w = watcher.lock();
    // endWatcher checks that the watcher is still the current one.
    if (self && w) self->endWatcher(w, "answer rejected", true, std::string(kAuthFailed));
  });
}

void WatcherKeeper::refused(Road& road, const std::shared_ptr<Watcher>& watcher, Handshake::Rejection rejection,
                            const SignalMessage& answer) {
  using Rejection = Handshake::Rejection;
  auto& code = parts_.watchCode;
  const int64_t failuresBefore = code ? code->failures : 0;
  // Guest access is on for watchers and a watch code has no lock-out: an
  // unusable code reads as out of date.
  if (auto refusal = SignInLog::refusal(rejection, answer.mode, true, false, failuresBefore, WatchCode::maxFailures))
    Log::warn(SignInLog::refused(*refusal, watcher->source.place()));
  if (rejection == Rejection::badProof && answer.mode == "temp" && code) {
    code->recordFailure();
    parts_.temp.announce(true, parts_.temp.now());
    road.broadcastRoster();
  }
  endWatcher(watcher, "handshake rejected: " + std::string(Handshake::name(rejection)), true,
                  std::string(Handshake::noticeCode(rejection)));
}

// ---- the watcher's peer session ----

PeerSession::Handlers WatcherKeeper::wireWatcher(const std::shared_ptr<Watcher>& watcher) {
  PeerSession::Handlers h;
  auto road = road_.lock();
  if (!road) return h;
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  std::weak_ptr<Watcher> weakWatcher = watcher;
  // Runs `work` while the keeper and its road exist and the watcher is
  // current.
  auto guarded = [weak, weakWatcher](std::function<void(WatcherKeeper&, const std::shared_ptr<Watcher>&)> work) {
    auto self = weak.lock();
    auto w = weakWatcher.lock();
    if (!self || !w) return;
    if (auto road = self->roadFor(w)) work(*self, w);
  };

  h.iceCandidate = [guarded](const SignalMessage& message) {
    guarded([&](WatcherKeeper& self, const std::shared_ptr<Watcher>& w) {
      if (!w->offerSDP) {
        w->heldCandidates.push_back(message);
        return;
      }
      self.sendTo(*w, message);
    });
  };
  h.connectionState = [guarded](PeerConnectionState state) {
    if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
    const std::string reason =
        std::string("peer connection ") + (state == PeerConnectionState::failed ? "failed" : "closed");
    guarded([&](WatcherKeeper& self, const std::shared_ptr<Watcher>& w) { self.endWatcher(w, reason, true, std::nullopt); });
  };
  h.controlOpen = [guarded] {
    guarded([](WatcherKeeper& self, const std::shared_ptr<Watcher>& w) { self.controlOpen(w); });
  };

  auto frames = std::make_shared<WatcherFrames>();
  frames->watcher = watcher;
  frames->keeper = weak;
  frames->signedIn = watcher->signedIn;
  auto admission = std::make_shared<WatcherAdmission>();
  admission->signedIn = watcher->signedIn;
  admission->primary = road->current().inputGate;
  admission->inputTrusted = parts_.inputTrusted;
  admission->holder = ControlHolder::watcher(watcher->session);
  frames->admission = std::move(admission);
  frames->injector = road->injectorHandle();
  frames->main = &main();

  h.controlMessage = [frames](const std::string& bytes) {
    if (!frames->signedIn->load()) return;
    auto message = ControlMessage::decode(bytes);
    if (!message) return;
    using Kind = ControlMessage::Kind;
    const Kind kind = message->kind();
    if (kind == Kind::ctlAsk || kind == Kind::pointerLocal) {
      const bool draws = message->on.value_or(false);
      frames->main->post([keeper = frames->keeper, watcher = frames->watcher, kind, draws] {
        auto self = keeper.lock();
        auto w = watcher.lock();
        if (!self || !w) return;
        if (kind == Kind::ctlAsk)
          self->watcherAsked(w);
        else
          self->pointerChoice(w, draws);
      });
      return;
    }
    // Watchers use no session feature; only input passes, for the holder,
    // straight to the injector's queue.
    if (isInput(kind)) frames->inject(*message);
  };
  // Pointer rate: the cheap checks come before the decode.
  h.pointerMessage = [frames](const std::string& bytes) {
    if (!frames->admission->open()) return;
    auto message = ControlMessage::decode(bytes);
    if (message && message->kind() == ControlMessage::Kind::move) frames->inject(*message);
  };
  return h;
}

void WatcherKeeper::controlOpen(const std::shared_ptr<Watcher>& watcher) {
  if (!watcher->accepted || watcher->gate.load()) return;
  watcherSignedIn(watcher, *watcher->accepted);
}

void WatcherKeeper::watcherSignedIn(const std::shared_ptr<Watcher>& watcher, const Handshake::Accepted& accepted) {
  auto road = roadFor(watcher);
  if (!road) return;
  const ViewerSession& v = road->current();
  auto peer = watcher->peer;
  // Without a signed-in primary viewer the watcher stays outside until its
  // sign-in deadline ends it.
  if (!peer || !v.gate.value() || !v.peer) return;

  ChallengeMessage challenge;
  challenge.t = "challenge";
  challenge.proof = AuthProof::compute(accepted.key, AuthProof::Role::host, accepted.context);
  challenge.password = false;
  peer->sendJSON(challenge);

  watcher->gate.store(true);
  for (auto& d : watcher->deadlines) d.cancel();

  const std::string place = watcher->source.place();
  if (auto method = SignInLog::method(accepted)) Log::info(SignInLog::signedIn(*method, place));
  Log::info(watcher->source.watcherLine(signedInCount()));
  if (!watcher->addrLogged) {
    if (auto line = LinkLog::watcherAddressLine(watcher->addrRemote, place)) {
      Log::info(*line);
      watcher->addrLogged = true;
    }
  }

  peer->setVideoEnabled(true);
  // The newest picture first, so that a still screen shows at once; then
  // every new one.
  if (auto held = parts_.heldFrame.latest()) peer->push(held->buffer, held->ns);
  parts_.sinks.add(peer);

  HostHello::Facts facts;
  facts.watcher = true;
  facts.accessibilityTrusted = parts_.inputTrusted && parts_.inputTrusted();
  peer->sendJSON(HostHello(HostHello::capabilities(facts), parts_.displays, road->displayID(), false, "watcher", false));

  watcher->since = main().now();
  road->updatePointerInVideo();
  PointerVideoMessage pointer;
  pointer.t = "pointer-video";
  pointer.on = road->pointerInVideo();
  peer->sendJSON(pointer);

  PointerTracker& tracker = parts_.pointerTracker;
  if (tracker.shape()) PointerFeed::shapeChanged(*tracker.shape(), {peer});
  if (tracker.location()) {
    PointerFeed::Screens screens;
    for (const auto& s : parts_.screens->activeDisplays()) screens.emplace_back(s.id, s.bounds);
    parts_.pointerFeed.moved(*tracker.location(), road->displayID(), screens, {peer});
  }
  road->broadcastRoster();
}

void WatcherKeeper::watcherAsked(const std::shared_ptr<Watcher>& watcher) {
  auto road = roadFor(watcher);
  if (!road) return;
  const ViewerSession& v = road->current();
  if (!v.peer || !v.gate.value()) return;
  const MonoTime now = main().now();
  if (watcher->lastAsk && now - *watcher->lastAsk < std::chrono::duration<double>(askInterval)) return;
  watcher->lastAsk = now;
  v.peer->sendJSON(ControlAsked{"ctl-asked", watcher->session, watcher->name});
}

void WatcherKeeper::pointerChoice(const std::shared_ptr<Watcher>& watcher, bool drawsPointer) {
  auto road = roadFor(watcher);
  if (!road) return;
  watcher->drawsPointer = drawsPointer;
  road->updatePointerInVideo();
}

// ---- the end ----

void WatcherKeeper::endWatcher(const std::shared_ptr<Watcher>& watcher, const std::string& reason, bool drop,
                               const std::optional<std::string>& notice) {
  auto road = roadFor(watcher);
  if (!road) return;
  auto it = parts_.watchers.find(watcher->session);
  if (!watcher->addrLogged) {
    if (auto line = LinkLog::watcherAddressLine(watcher->addrRemote, watcher->source.place())) {
      watcher->addrLogged = true;
      Log::info(*line);
    }
  }
  Log::info("watcher left: " + reason);
  parts_.watchers.erase(it);
  // Its frames may still arrive until its peer has closed: they reach
  // nothing from here on.
  const bool wasSignedIn = watcher->gate.exchange(false);
  for (auto& d : watcher->deadlines) d.cancel();
  auto firebase = parts_.channels.first(Channel::Kind::firebase);
  if (notice && firebase) {
    SignalMessage message("notice");
    message.code = notice;
    message.session = watcher->session;
    firebase->client->send(message);
  }
  if (drop && firebase) {
    SignalMessage message("drop-viewer");
    message.session = watcher->session;
    firebase->client->send(message);
  }
  if (auto peer = watcher->peer) {
    watcher->peer = nullptr;
    parts_.sinks.remove(peer);
    peer->close();
  }
  ViewerSession& v = road->current();
  if (v.controllerToken.is(ControlHolder::watcher(watcher->session))) {
    // The new holder first, then the release: input of this watcher still
    // queued for the desktop finds it no longer in control.
    const bool adminIn = v.peer && v.gate.value();
    v.controllerToken.setValue(adminIn ? ControlHolder::primary() : ControlHolder::none());
    road->releaseInput();
  }
  if (wasSignedIn) {
    road->broadcastRoster();
    road->updatePointerInVideo();
  }
  road->stopCaptureIfNobodyWatches();
  road->viewersChanged();
}

void WatcherKeeper::endAll(const std::string& reason, bool drop) {
  auto all = parts_.watchers;
  for (const auto& [id, w] : all) endWatcher(w, reason, drop, std::nullopt);
}

int WatcherKeeper::signedInCount() const {
  return static_cast<int>(std::count_if(parts_.watchers.begin(), parts_.watchers.end(),
                                        [](const auto& w) { return w.second->gate.load(); }));
}

}  // namespace tessaly

#include "TessalyCore/HostController/WatcherKeeper.h"

#include <utility>

#include "TessalyCore/HostController/HostController.h"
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

// What the frame handlers of one watcher hold. They run where the frames
// arrive, so they hold nothing there that could end a watcher or the
// controller: the watcher's and the primary viewer's gates, the injector
// and the permission question, and weak references that are only taken on
// the main queue.
struct WatcherRoad {
  std::weak_ptr<Watcher> watcher;
  std::weak_ptr<WatcherKeeper> keeper;
  std::shared_ptr<std::atomic<bool>> signedIn;  // the watcher's gate
  std::shared_ptr<InputGate> primary;           // who holds control
  std::shared_ptr<InputInjector> injector;
  std::function<bool()> inputTrusted;
  Executor* main = nullptr;  // the dispatcher outlives every controller
  std::string session;

  // The watcher is signed in, holds control and input is allowed.
  bool mayInject() const { return signedIn->load() && primary->mayInject(session, inputTrusted); }
};

}  // namespace

std::shared_ptr<WatcherKeeper> WatcherKeeper::make(std::weak_ptr<HostController> host) {
  return std::make_shared<WatcherKeeper>(std::move(host));
}

void WatcherKeeper::install(SessionHooks& hooks) {
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  hooks.startWatcher = [weak](const SignalMessage& joined, const std::shared_ptr<Channel>& via) {
    if (auto self = weak.lock()) self->startWatcher(joined, via);
  };
  hooks.handleWatcherAnswer = [weak](const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer) {
    if (auto self = weak.lock()) self->handleWatcherAnswer(watcher, answer);
  };
}

std::shared_ptr<HostController> WatcherKeeper::current(const std::shared_ptr<Watcher>& watcher) const {
  auto host = host_.lock();
  if (!host || !watcher) return nullptr;
  auto& all = host->watchers();
  auto it = all.find(watcher->session);
  if (it == all.end() || it->second != watcher) return nullptr;
  return host;
}

void WatcherKeeper::sendTo(HostController& host, const Watcher& watcher, SignalMessage message) {
  auto channel = host.firebaseChannel();
  if (!channel) return;
  message.session = watcher.session;
  channel->client->send(message);
}

// ---- admission ----

void WatcherKeeper::startWatcher(const SignalMessage& joined, const std::shared_ptr<Channel>& via) {
  auto host = host_.lock();
  if (!host || !joined.session || !via) return;
  const ViewerSession& v = host->viewer();
  const std::string& session = *joined.session;
  auto reply = [&](SignalMessage message) {
    message.session = session;
    via->client->send(message);
  };

  // Every watcher counts, signed in or still signing in.
  const size_t viewers = host->watchers().size() + ((v.peer && v.gate.value()) ? 1 : 0);
  if (viewers >= static_cast<size_t>(HostController::maxViewers)) {
    SignalMessage busy("error");
    busy.code = "busy";
    reply(busy);
    reply(SignalMessage("drop-viewer"));
    return;
  }

  const uint64_t gen = ++watcherCounter_;
  std::string name = joined.email ? *joined.email : "Viewer " + std::to_string(gen + 1);
  auto watcher = std::make_shared<Watcher>(session, gen, joined.provider, joined.email, std::move(name),
                                           SessionSource(joined.from, joined.fromName), host->main().now());

  std::vector<IceServerConfig> servers = via->iceServers;
  if (auto cached = via->client->cachedRelayServers()) servers = *cached;
  auto* factory = host->platform().peerConnections;
  auto peer = factory ? PeerSession::create(host->dispatcher(), *factory, {.iceServers = std::move(servers), .extraScreens = 0, .framesWhereReceived = true},
                                            host->main(),
                                            wireWatcher(watcher))
                      : nullptr;
  if (!peer) {
    reply(SignalMessage("drop-viewer"));
    return;
  }
  watcher->peer = peer;
  host->watchers()[session] = watcher;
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
  auto host = current(watcher);
  if (!host) return;
  if (!sdp) {
    host->endWatcher(watcher, "offer failed", true, std::string("capture-failed"));
    return;
  }
  watcher->offerSDP = *sdp;
  SignalMessage offer("offer");
  offer.sdp = *sdp;
  offer.nonce = watcher->hostNonce;
  offer.pairing = false;
  sendTo(*host, *watcher, offer);
  // A viewer makes its connection from the offer: candidates only after it.
  for (const auto& held : std::exchange(watcher->heldCandidates, {})) sendTo(*host, *watcher, held);
  watcher->deadlines.push_back(
      watcherDeadline(HostController::answerTimeout, watcher, [](const Watcher& w) -> std::optional<std::string> {
        if (w.accepted) return std::nullopt;
        return std::string("no answer in time");
      }));
  watcher->deadlines.push_back(
      watcherDeadline(HostController::signInTimeout, watcher, [](const Watcher& w) -> std::optional<std::string> {
        if (w.gate.load()) return std::nullopt;
        return std::string("sign-in not completed in time");
      }));
}

TaskHandle WatcherKeeper::watcherDeadline(Duration delay, const std::shared_ptr<Watcher>& watcher,
                                          std::function<std::optional<std::string>(const Watcher&)> check) {
  auto host = host_.lock();
  if (!host) return TaskHandle();
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  std::weak_ptr<Watcher> weakWatcher = watcher;
  return host->main().postAfter(delay, [weak, weakWatcher, check = std::move(check)] {
    auto self = weak.lock();
    auto w = weakWatcher.lock();
    if (!self || !w) return;
    auto host = self->current(w);
    if (!host) return;
    if (auto reason = check(*w)) host->endWatcher(w, *reason, true, std::string(kAuthFailed));
  });
}

// ---- the answer ----

void WatcherKeeper::handleWatcherAnswer(const std::shared_ptr<Watcher>& watcher, const SignalMessage& answer) {
  auto host = current(watcher);
  if (!host) return;
  const bool modeTaken = answer.mode == "owner" || answer.mode == "temp";
  if (!watcher->peer || watcher->accepted || watcher->verifying || !watcher->hostNonce || !watcher->offerSDP ||
      !answer.sdp || !modeTaken) {
    host->endWatcher(watcher, "unexpected or malformed answer", true, std::string(kAuthFailed));
    return;
  }
  watcher->verifying = true;

  const Date now = host->tempKeeper().now();
  const auto& code = host->watchCode();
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
      .deviceId = host->deviceId(),
      .store = *host->pairing(),
      .window = std::nullopt,
      .ownerSignInAllowed = watcher->provider == SessionSource::googleProviderId,
      .temp = std::move(temp),
      .guestAllowed = code && code->isUsable(now),
      .now = Date{},
      .ownerKey = host->ownerKey(),
  });

  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  std::weak_ptr<Watcher> weakWatcher = watcher;
  auto peer = watcher->peer;
  Executor* mainQueue = &host->main();
  WallClock* clock = &host->dispatcher().wallClock();
  host->dispatcher().global().post([weak, weakWatcher, request, peer, mainQueue, clock] {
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
  auto host = current(watcher);
  if (!host) return;
  watcher->verifying = false;
  if (const auto* rejection = std::get_if<Handshake::Rejection>(&result)) {
    refused(*host, watcher, *rejection, answer);
    return;
  }
  const auto& accepted = std::get<Handshake::Accepted>(result);
  // Watchers never log in.
  if (host->needsLogin(accepted)) {
    host->endWatcher(watcher, "a password is required", true, std::string("watch-locked"));
    return;
  }
  watcher->accepted = accepted;
  std::weak_ptr<HostController> weakHost = host;
  peer->setRemoteAnswer(*answer.sdp, [weakHost, watcher = std::weak_ptr<Watcher>(watcher)](Expected<void> done) {
    if (done) return;
    auto h = weakHost.lock();
    auto w = watcher.lock();
    // endWatcher checks that the watcher is still the current one.
    if (h && w) h->endWatcher(w, "answer rejected", true, std::string(kAuthFailed));
  });
}

void WatcherKeeper::refused(HostController& host, const std::shared_ptr<Watcher>& watcher,
                            Handshake::Rejection rejection, const SignalMessage& answer) {
  using Rejection = Handshake::Rejection;
  auto& code = host.watchCode();
  const int64_t failuresBefore = code ? code->failures : 0;
  // Guest access is on for watchers and a watch code has no lock-out: an
  // unusable code reads as out of date.
  if (auto refusal = SignInLog::refusal(rejection, answer.mode, true, false, failuresBefore, WatchCode::maxFailures))
    Log::warn(SignInLog::refused(*refusal, watcher->source.place()));
  if (rejection == Rejection::badProof && answer.mode == "temp" && code) {
    code->recordFailure();
    host.tempKeeper().announce(true, host.tempKeeper().now());
    host.broadcastRoster();
  }
  host.endWatcher(watcher, "handshake rejected: " + std::string(Handshake::name(rejection)), true,
                  std::string(Handshake::noticeCode(rejection)));
}

// ---- the watcher's peer session ----

PeerSession::Handlers WatcherKeeper::wireWatcher(const std::shared_ptr<Watcher>& watcher) {
  PeerSession::Handlers h;
  auto host = host_.lock();
  if (!host) return h;
  std::weak_ptr<WatcherKeeper> weak = weak_from_this();
  std::weak_ptr<Watcher> weakWatcher = watcher;
  // Runs `work` while the keeper exists and the watcher is current.
  auto guarded = [weak, weakWatcher](std::function<void(WatcherKeeper&, HostController&, const std::shared_ptr<Watcher>&)> work) {
    auto self = weak.lock();
    auto w = weakWatcher.lock();
    if (!self || !w) return;
    if (auto host = self->current(w)) work(*self, *host, w);
  };

  h.iceCandidate = [guarded](const SignalMessage& message) {
    guarded([&](WatcherKeeper&, HostController& host, const std::shared_ptr<Watcher>& w) {
      if (!w->offerSDP) {
        w->heldCandidates.push_back(message);
        return;
      }
      sendTo(host, *w, message);
    });
  };
  h.connectionState = [guarded](PeerConnectionState state) {
    if (state != PeerConnectionState::failed && state != PeerConnectionState::closed) return;
    const std::string reason =
        std::string("peer connection ") + (state == PeerConnectionState::failed ? "failed" : "closed");
    guarded([&](WatcherKeeper&, HostController& host, const std::shared_ptr<Watcher>& w) {
      host.endWatcher(w, reason, true, std::nullopt);
    });
  };
  h.controlOpen = [guarded] {
    guarded([](WatcherKeeper& self, HostController&, const std::shared_ptr<Watcher>& w) { self.controlOpen(w); });
  };

  auto road = std::make_shared<WatcherRoad>();
  road->watcher = watcher;
  road->keeper = weak;
  road->signedIn = watcher->signedIn;
  road->primary = host->viewer().inputGate;
  road->injector = host->injectorHandle();
  road->inputTrusted = host->platform().inputTrusted;
  road->main = &host->main();
  road->session = watcher->session;

  h.controlMessage = [road](const std::string& bytes) {
    if (!road->signedIn->load()) return;
    auto message = ControlMessage::decode(bytes);
    if (!message) return;
    using Kind = ControlMessage::Kind;
    const Kind kind = message->kind();
    if (kind == Kind::ctlAsk || kind == Kind::pointerLocal) {
      const bool draws = message->on.value_or(false);
      road->main->post([keeper = road->keeper, watcher = road->watcher, kind, draws] {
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
    if (isInput(kind) && road->mayInject()) road->injector->handle(*message);
  };
  // Pointer rate: the cheap checks come before the decode.
  h.pointerMessage = [road](const std::string& bytes) {
    if (!road->mayInject()) return;
    auto message = ControlMessage::decode(bytes);
    if (message && message->kind() == ControlMessage::Kind::move) road->injector->handle(*message);
  };
  return h;
}

void WatcherKeeper::controlOpen(const std::shared_ptr<Watcher>& watcher) {
  if (!watcher->accepted || watcher->gate.load()) return;
  watcherSignedIn(watcher, *watcher->accepted);
}

void WatcherKeeper::watcherSignedIn(const std::shared_ptr<Watcher>& watcher, const Handshake::Accepted& accepted) {
  auto host = current(watcher);
  if (!host) return;
  const ViewerSession& v = host->viewer();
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
  Log::info(watcher->source.watcherLine(host->watcherCount()));
  if (!watcher->addrLogged) {
    if (auto line = LinkLog::watcherAddressLine(watcher->addrRemote, place)) {
      Log::info(*line);
      watcher->addrLogged = true;
    }
  }

  peer->setVideoEnabled(true);
  // The newest picture first, so that a still screen shows at once; then
  // every new one.
  if (auto held = host->heldFrame().latest()) peer->push(held->buffer, held->ns);
  host->sinks().add(peer);

  HostPlatform& platform = host->platform();
  HostHello::Facts facts;
  facts.watcher = true;
  facts.accessibilityTrusted = platform.inputTrusted && platform.inputTrusted();
  peer->sendJSON(HostHello(HostHello::capabilities(facts), host->displays(), host->displayID(), false, "watcher", false));

  watcher->since = host->main().now();
  host->updatePointerInVideo();
  PointerVideoMessage pointer;
  pointer.t = "pointer-video";
  pointer.on = host->pointerInVideo();
  peer->sendJSON(pointer);

  PointerTracker& tracker = host->pointerTracker();
  if (tracker.shape()) PointerFeed::shapeChanged(*tracker.shape(), {peer});
  if (tracker.location()) {
    PointerFeed::Screens screens;
    for (const auto& s : platform.capture->displays->activeDisplays()) screens.emplace_back(s.id, s.bounds);
    host->pointerFeed().moved(*tracker.location(), host->displayID(), screens, {peer});
  }
  host->broadcastRoster();
}

void WatcherKeeper::watcherAsked(const std::shared_ptr<Watcher>& watcher) {
  auto host = host_.lock();
  if (!host) return;
  const ViewerSession& v = host->viewer();
  if (!v.peer || !v.gate.value()) return;
  const MonoTime now = host->main().now();
  if (watcher->lastAsk && now - *watcher->lastAsk < std::chrono::duration<double>(askInterval)) return;
  watcher->lastAsk = now;
  v.peer->sendJSON(ControlAsked{"ctl-asked", watcher->session, watcher->name});
}

void WatcherKeeper::pointerChoice(const std::shared_ptr<Watcher>& watcher, bool drawsPointer) {
  auto host = current(watcher);
  if (!host) return;
  watcher->drawsPointer = drawsPointer;
  host->updatePointerInVideo();
}

}  // namespace tessaly

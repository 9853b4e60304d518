// Construction, channels, start and stop, figures.
#include "TessalyCore/HostController/HostController.h"

#include <algorithm>
#include <stdexcept>

#include "TessalyCore/Protocol/CaptureInfo.h"
#include "TessalyCore/Security/OwnerModeKey.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

// Stands in for a pointer that cannot be read (no display to ask).
class NoPointer final : public PointerSource {
 public:
  std::optional<Point> location() override { return std::nullopt; }
  std::optional<CursorImage> cursor() override { return std::nullopt; }
};

void completeAfterClosing(std::shared_ptr<std::vector<std::shared_ptr<FirebaseSignalClient>>> clients, size_t next,
                          std::function<void()> done) {
  if (next >= clients->size()) {
    if (done) done();
    return;
  }
  auto client = (*clients)[next];
  client->close([clients, next, done = std::move(done)] { completeAfterClosing(clients, next + 1, done); });
}

}  // namespace

std::shared_ptr<HostController> HostController::make(HostPlatform platform, std::string deviceId,
                                                     std::string relayURL, std::optional<RemoteRelay> remote,
                                                     std::optional<FirebaseConfig> firebase,
                                                     std::shared_ptr<PairingStore> pairing,
                                                     std::shared_ptr<SecretStoring> secrets) {
  if (!platform.transports.relay) throw std::invalid_argument("a host with a home relay needs relay transports");
  auto host = std::make_shared<HostController>(Token{}, std::move(platform), std::move(deviceId), std::move(relayURL),
                                               std::move(pairing), std::move(secrets));
  host->channels_.append(host->makeChannel(host->relayURL_, std::nullopt, Channel::Kind::home));
  host->build(remote, firebase);
  return host;
}

std::shared_ptr<HostController> HostController::makeSupport(HostPlatform platform, std::string supportCode,
                                                            FirebaseConfig firebase,
                                                            std::shared_ptr<PairingStore> pairing,
                                                            std::optional<std::string> password) {
  auto host = std::make_shared<HostController>(Token{}, std::move(platform), std::move(supportCode),
                                               supportRelayPlaceholder, std::move(pairing), nullptr);
  host->isSupport_ = true;
  host->build(std::nullopt, std::nullopt);

  TransportFactory::FirebaseSettings settings{std::move(firebase), host->deviceId_, "",
                                              FirebaseSignalClient::Mode::support, "mac", "", nullptr};
  auto client = host->platform_.transports.firebase(settings);
  host->channels_.append(host->wire(std::make_shared<Channel>(Channel::Kind::firebase, std::move(client))));

  host->temp_->storeAccess(TempAccess(true));
  if (password) {
    // The normalised digits are what is shown and what proofs are keyed with.
    if (auto digits = TempPassword::normalize(*password)) {
      host->temp_->fix(std::move(*digits));
    } else {
      Log::warn("the temporary password given is not six digits; a generated one is used");
    }
  }
  return host;
}

HostController::HostController(Token, HostPlatform platform, std::string deviceId, std::string relayURL,
                               std::shared_ptr<PairingStore> pairing, std::shared_ptr<SecretStoring> secrets)
    : platform_(std::move(platform)),
      deviceId_(std::move(deviceId)),
      relayURL_(std::move(relayURL)),
      pairing_(std::move(pairing)),
      accountSecrets_(std::move(secrets)),
      isUnlockAllowed_([] { return false; }) {
  if (!platform_.dispatcher) throw std::invalid_argument("a host needs a dispatcher");
  if (!platform_.capture) throw std::invalid_argument("a host needs its capture platform");
  if (!platform_.transports.firebase) throw std::invalid_argument("a host needs Firebase transports");
  viewer_ = ViewerSession::make(main());
  currentViewer_->set(viewer_);
  picture_ = std::make_unique<PictureRoute>(dispatcher(), platform_.capture);
  if (!platform_.pointer) platform_.pointer = std::make_shared<NoPointer>();
  pointerTracker_ = std::make_unique<PointerTracker>(main(), platform_.pointer);
  displayID_.store(platform_.capture->displays->mainDisplayID());
  ownerKey_ = platform_.ownerKey ? *platform_.ownerKey : OwnerModeKey::current(UserDefaults());
}

HostController::~HostController() {
  relayWarmTimer_.cancel();
  if (temp_) temp_->stop();
}

void HostController::build(const std::optional<RemoteRelay>& remote, const std::optional<FirebaseConfig>& firebase) {
  std::weak_ptr<HostController> weak = weak_from_this();
  TempPasswordKeeper::Hooks tempHooks;
  tempHooks.publish = [weak](const SignalMessage& message) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& c : self->channels_.ready(Channel::Kind::firebase)) c->client->send(message);
  };
  tempHooks.watchCodeOpenUntil = [weak](Date now) -> std::optional<Date> {
    auto self = weak.lock();
    return self ? self->watchCodeOpenUntil(now) : std::nullopt;
  };
  tempHooks.changed = [weak] {
    auto self = weak.lock();
    if (self && self->onTempPasswordChanged_) self->onTempPasswordChanged_();
  };
  temp_ = TempPasswordKeeper::make(main(), dispatcher().wallClock(), std::move(tempHooks));
  pairingKeeper_ = PairingWindowKeeper::make(main(), channels_, pairing_, road<PairingWindowKeeper::Road>());
  router_ = ControlRouter::make(main(), viewer_->inputGate,
                                ControlRouter::Roads{road<ControlRouter::Input>(), road<ControlRouter::SignIn>(),
                                                     road<ControlRouter::Screens>(), road<ControlRouter::Overlays>(),
                                                     road<ControlRouter::Computer>(), road<ControlRouter::Watchers>(),
                                                     road<ControlRouter::Features>()});
  consent_ = ConsentGate::make(main(), road<ConsentGate::Road>());
  usage_ = UsageKeeper::make(main(), road<UsageKeeper::Road>());
  loginPairing_ = LoginPairing::make(dispatcher(), pairing_, loginThrottle_, road<LoginPairing::Road>());
  signIn_ = std::make_shared<SignInCompletion>(
      SignInCompletion::Parts{dispatcher(), pairing_, picture_->capturerHandle(), picture_->sinksHandle(),
                              picture_->heldFrameHandle()},
      static_cast<SignInCompletion::Road&>(*this));

  if (remote) channels_.append(makeChannel(remote->url, remote->secret, Channel::Kind::relay));
  if (firebase) channels_.append(makeFirebaseChannel(*firebase));
  installCaptureCallbacks();
  installSessionSteps();
  installSignedInSteps();
}

void HostController::installSessionSteps() {
  std::weak_ptr<HostController> weak = weak_from_this();
  sessionStart_ = std::make_shared<SessionStart>(platform_, pairing_, *temp_, deviceId_, picture_->capturer(),
                                                 picture_->heldFrameHandle(), road<SessionStart::Road>());
  answerCheck_ = std::make_shared<AnswerCheck>(dispatcher(), pairing_, *temp_, loginThrottle_, deviceId_, ownerKey_,
                                               isSupport_, road<AnswerCheck::Road>());
  peerWiring_ = std::make_shared<PeerWiring>(dispatcher(), isSupport_, road<PeerWiring::Road>());
  linkWatch_ = std::make_shared<LinkWatch>(dispatcher(), picture_->capturer(), road<LinkWatch::Road>());
  watcherKeeper_ = WatcherKeeper::make(
      {
          .dispatcher = dispatcher(),
          .peerConnections = platform_.peerConnections,
          .inputTrusted = platform_.inputTrusted,
          .screens = platform_.capture->displays,
          .channels = channels_,
          .watchers = watchers_,
          .watchCode = watchCode_,
          .temp = *temp_,
          .pairing = pairing_,
          .deviceId = deviceId_,
          .ownerKey = ownerKey_,
          .sinks = picture_->sinks(),
          .heldFrame = picture_->heldFrame(),
          .pointerTracker = *pointerTracker_,
          .pointerFeed = pointerFeed_,
          .displays = displays_,
      },
      road<WatcherKeeper::Road>());
}

// ---- SessionStart's road ----

std::vector<IceServerConfig> HostController::noteRelay(const RelayServers::Result& result,
                                                       const std::vector<IceServerConfig>& base) {
  return relayNote_.note(result, base);
}

void HostController::keepPrewarm(CapturePrewarm prewarm) { picture_->prewarm() = std::move(prewarm); }

// ---- AnswerCheck's road (closePairing: LoginPairing's road) ----

// ---- PeerWiring's road ----

PeerWiring::FrameHandler HostController::makeControlHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  return router_->controlHandler(viewerSession);
}

PeerWiring::FrameHandler HostController::makeFileHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  return router_->fileHandler(viewerSession);
}

PeerWiring::FrameHandler HostController::makePointerHandler(const std::weak_ptr<ViewerSession>& viewerSession) {
  return router_->pointerHandler(viewerSession);
}

void HostController::askConsent(const std::weak_ptr<ViewerSession>& viewerSession) {
  consent_->askConsent(viewerSession);
}

void HostController::becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession) {
  signIn_->becameAuthenticated(viewerSession);
}

void HostController::logLinkRoute(const std::weak_ptr<ViewerSession>& viewerSession, int attempt) {
  linkWatch_->logLinkRoute(viewerSession, attempt);
}

void HostController::linkStatsTick(const std::weak_ptr<ViewerSession>& viewerSession) {
  linkWatch_->statsTick(viewerSession);
}

void HostController::logLinkFailure(std::function<void()> done) { linkWatch_->logLinkFailure(std::move(done)); }

// ---- LinkWatch's road ----

void HostController::noteRunningUsage(const std::optional<SessionUsage::Totals>& totals) {
  usage_->noteRunning(totals);
}

void HostController::installSignedInSteps() {
  std::weak_ptr<HostController> weak = weak_from_this();
  printService_ = std::make_shared<PrintService>(PrintService::lpTool, PrintService::lpstatTool, platform_.processes);
  installFeatures();
  installPictureSteps();
  power_ = PowerCommands::make(dispatcher(), platform_.loginSession, platform_.power, platform_.inputTrusted,
                               road<PowerCommands::Road>());
  lockScreen_ = LockScreenControl::make(dispatcher(), platform_.loginSession, platform_.power,
                                        road<LockScreenControl::Road>());
  OverlayControl::Setup overlaySetup{platform_.screenCover, platform_.strokeOverlay, platform_.inputTrusted,
                                     picture_->capturerHandle(), picture_->extraScreensHandle()};
  overlays_ = OverlayControl::make(main(), std::move(overlaySetup), road<OverlayControl::Road>());
  handOver_ = HandOver::make({.watchers = watchers_, .watchCode = watchCode_, .temp = *temp_},
                             static_cast<HandOver::Road&>(*this));
}

// ---- for CaptureStart, HelloRoster, ViewChoices, PointerInVideo and
// QualityWatch: the picture's steps and their roads ----

void HostController::installPictureSteps() {
  captureStart_ = CaptureStart::make(main(), *picture_, *pointerTracker_, road<CaptureStart::Road>());
  helloRoster_ = HelloRoster::make(platform_, printService_, picture_->capturer(), maxViewers,
                                   road<HelloRoster::Road>());
  viewChoices_ = ViewChoices::make(dispatcher(), platform_.capture, *picture_, *pointerTracker_,
                                   road<ViewChoices::Road>());
  pointerInVideo_ = PointerInVideo::make(main(), *picture_, road<PointerInVideo::Road>());
  qualityWatch_ = QualityWatch::make(main(), platform_.capture, *picture_, road<QualityWatch::Road>());
}

std::vector<std::shared_ptr<Watcher>> HostController::signedInWatchers() const {
  std::vector<std::shared_ptr<Watcher>> in;
  for (const auto& [id, w] : watchers_)
    if (w->gate) in.push_back(w);
  return in;
}

void HostController::readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession,
                               std::function<void(const HelloRoster::Facts&)> done) {
  helloRoster_->readFacts(guest, viewerSession, std::move(done));
}

void HostController::sendHello(const HelloRoster::Facts& facts) { helloRoster_->sendHello(facts); }

void HostController::startBandwidthWatch() { qualityWatch_->startBandwidthWatch(); }

void HostController::stopWhiteboard() { overlays_->whiteboard().stop(); }

void HostController::updateWallpaper() { qualityWatch_->updateWallpaper(); }

void HostController::sendQualityInfo() { qualityWatch_->sendQualityInfo(); }

void HostController::refreshQuality() { qualityWatch_->refreshQuality(); }

void HostController::installFeatures() {
  SessionFeatures::Setup setup = SessionFeatures::userSetup();
  clipboard_ = ClipboardSync::make(platform_.pasteboard, main());
  if (platform_.pasteboard) {
    std::weak_ptr<ClipboardSync> clip = clipboard_;
    setup.clipboard.start = [clip](std::function<void(const std::string&)> onLocalChange) {
      if (auto c = clip.lock()) c->start(std::move(onLocalChange));
    };
    setup.clipboard.stop = [clip] {
      if (auto c = clip.lock()) c->stop();
    };
    setup.clipboard.setFromRemote = [clip](const std::string& text) {
      if (auto c = clip.lock()) c->setFromRemote(text);
    };
  }
  // The print tools run on the global queue and may outlive the host.
  std::shared_ptr<const PrintService> print = printService_;
  setup.printing.printers = [print] {
    auto list = print->printers();
    return SessionFeatures::Printing::Printers{std::move(list.names), std::move(list.defaultName)};
  };
  setup.printing.printable = [](const std::string& fileName) { return PrintService::printable(fileName); };
  setup.printing.print = [print](const std::filesystem::path& file, const std::optional<std::string>& printer,
                                 int64_t copies) -> Expected<std::string, std::string> {
    const auto clamped = static_cast<int>(std::clamp<int64_t>(copies, 1, PrintService::maxCopies));
    auto printed = print->print(file.string(), printer, clamped);
    if (!printed) return unexpected(std::string(PrintService::code(printed.error())));
    return *printed;
  };
  features_ = SessionFeatures::make(dispatcher(), std::move(setup));
}

// ---- the road of the power commands, the screen lock and the overlays ----

ViewerSession& HostController::current() { return *viewer_; }

// ---- the road of the power commands ----

void HostController::restartApp() {
  if (onRestartApp_) onRestartApp_();
}

// ---- the road of the screen lock ----

bool HostController::unlockAllowed() { return isUnlockAllowed(); }

std::shared_ptr<InputInjector> HostController::typingInjector() { return injectorHandle(); }

// ---- the road of the overlays ----

uint32_t HostController::shownDisplay() { return displayID(); }

// ---- the road of the usage keeper ----

std::optional<SessionUsage::Totals>& HostController::runningFigure() { return viewer_->usageFallback; }

// ---- the roads of ConsentGate ----

std::function<void(std::function<void(bool)> reply)> HostController::consentQuestion() { return onConsent_; }

void HostController::letIn(const std::weak_ptr<ViewerSession>& viewerSession) {
  signIn_->becameAuthenticated(viewerSession);
}

// ---- the roads of SignInCompletion ----

void HostController::beginFeatures(const std::shared_ptr<PeerSession>& peer, bool clipboard) {
  features_->begin(peer, clipboard);
}

void HostController::startLockWatch() { lockScreen_->startLockWatch(); }

std::optional<CapturePrewarm> HostController::takeCapturePrewarm() {
  std::optional<CapturePrewarm> taken = std::move(picture_->prewarm());
  picture_->prewarm().reset();
  return taken;
}

void HostController::startCapture(const std::weak_ptr<ViewerSession>& viewerSession,
                                  const std::shared_ptr<CaptureStartTask>& prewarm) {
  captureStart_->start(viewerSession, prewarm);
}

// ---- the roads of LoginPairing ----

void HostController::closePairing() { pairingKeeper_->closePairing(); }

void HostController::paired(const std::string& name) {
  if (onPaired_) onPaired_(name);
}

// ---- the roads of PairingWindowKeeper ----

std::optional<PairingWindow>& HostController::window() { return pairingWindow_; }

void HostController::pairingChanged(const std::optional<PairingWindow>& window) {
  if (onPairingChanged_) onPairingChanged_(window);
}

// ---- the roads of ControlRouter ----

std::shared_ptr<InputInjector> HostController::inputInjector() { return injectorHandle(); }

std::function<bool()> HostController::inputTrusted() { return platform_.inputTrusted; }

void HostController::handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession) {
  loginPairing_->handleLogin(password, viewerSession);
}

void HostController::handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession) {
  loginPairing_->handlePair(name, viewerSession);
}

uint32_t HostController::shownDisplay() const { return displayID(); }

void HostController::drawStroke(int64_t id, const std::vector<double>& flat, const std::string& color, double width,
                                bool keep, std::optional<double> hold, uint32_t display) {
  overlays_->drawStroke(id, flat, color, width, keep, hold, display);
}

void HostController::drawUndo() { overlays_->drawUndo(); }

void HostController::drawClear() { overlays_->drawClear(); }

void HostController::setBlackScreen(bool on, const std::string& scope) { overlays_->setBlackScreen(on, scope); }

void HostController::handleUnlock(const std::string& password) { lockScreen_->handleUnlock(password); }

void HostController::grant(const std::optional<std::string>& to) { handOver_->grant(to); }

void HostController::revoke() { handOver_->revoke(); }

void HostController::deny(const std::optional<std::string>& to) { handOver_->deny(to); }

void HostController::kick(const std::optional<std::string>& who) { handOver_->kick(who); }

void HostController::invite(bool on) { handOver_->invite(on); }

void HostController::handleFeature(const ControlMessage& message) { features_->handle(message); }

void HostController::handleFileData(const std::string& bytes) { features_->handleFileData(bytes); }

std::shared_ptr<Channel> HostController::makeChannel(const std::string& url, const std::optional<Bytes>& secret,
                                                     Channel::Kind kind) {
  if (!platform_.transports.relay) throw std::logic_error("no relay transports on this host");
  TransportFactory::RelaySettings settings{url, secret, deviceId_, platform_.hostName};
  return wire(std::make_shared<Channel>(kind, platform_.transports.relay(settings)));
}

std::shared_ptr<Channel> HostController::makeFirebaseChannel(const FirebaseConfig& config) {
  std::weak_ptr<HostController> weak = weak_from_this();
  Executor* mainQueue = &main();
  auto identityChanged = [weak, mainQueue](const std::string& id) {
    mainQueue->post([weak, id] {
      auto self = weak.lock();
      if (self && self->onIdentityChanged_) self->onIdentityChanged_(id);
    });
  };
  auto credentialsRevoked = [weak, mainQueue] {
    mainQueue->post([weak] {
      auto self = weak.lock();
      if (self && self->onCredentialsRevoked_) self->onCredentialsRevoked_();
    });
  };
  TransportFactory::FirebaseSettings settings{config,       deviceId_,         platform_.hostName,
                                              FirebaseSignalClient::Mode::mac, "mac", platform_.version,
                                              accountSecrets_, identityChanged, credentialsRevoked};
  auto client = platform_.transports.firebase(settings);
  return wire(std::make_shared<Channel>(Channel::Kind::firebase, std::move(client)));
}

std::shared_ptr<Channel> HostController::wire(std::shared_ptr<Channel> channel) {
  std::weak_ptr<HostController> weakSelf = weak_from_this();
  std::weak_ptr<Channel> weakChannel = channel;
  channel->client->setOnState([weakSelf, weakChannel](SignalClient::State state) {
    auto self = weakSelf.lock();
    auto c = weakChannel.lock();
    if (self && c) self->relayStateChanged(state, c);
  });
  channel->client->setOnMessage([weakSelf, weakChannel](const SignalMessage& message) {
    auto self = weakSelf.lock();
    auto c = weakChannel.lock();
    if (self && c) self->handle(message, c);
  });
  return channel;
}

void HostController::replaceChannel(Channel::Kind kind, std::shared_ptr<Channel> replacement) {
  channels_.replace(kind, std::move(replacement), started_, [this, kind](const std::shared_ptr<Channel>& old) {
    if (old == viewer_->active) {
      send(SignalMessage("drop-viewer"));
      endSession("relay changed");
    }
    if (kind == Channel::Kind::firebase) watcherKeeper_->endAll("relay changed", false);
  });
  remoteChanged();
}

void HostController::setRemote(std::optional<RemoteRelay> remote) {
  auto channel = remote ? makeChannel(remote->url, remote->secret, Channel::Kind::relay) : nullptr;
  replaceChannel(Channel::Kind::relay, std::move(channel));
}

void HostController::setFirebase(std::optional<FirebaseConfig> firebase) {
  auto channel = firebase ? makeFirebaseChannel(*firebase) : nullptr;
  replaceChannel(Channel::Kind::firebase, std::move(channel));
}

std::shared_ptr<FirebaseSignalClient> HostController::firebaseClient() const {
  auto channel = firebaseChannel();
  return channel ? std::dynamic_pointer_cast<FirebaseSignalClient>(channel->client) : nullptr;
}

void HostController::settingsChanged() {
  if (status_.is(Status::Kind::problem) && channels_.anyReady()) setStatus(Status::waiting());
}

void HostController::refreshConnections() {
  if (!started_ || viewer_->peer) return;
  Log::info("refreshing connections");
  for (const auto& c : ChannelSet::List(channels_.all())) {
    c->ready = false;
    c->client->stop();
    c->client->start();
  }
  remoteChanged();
}

void HostController::installCaptureCallbacks() {
  std::weak_ptr<HostController> weak = weak_from_this();
  std::shared_ptr<CurrentViewer> current = currentViewer_;
  Executor* mainQueue = &main();
  // The capturer reports on its own threads: hop to the main queue, tagged
  // with the session of that moment; nothing once another one is current.
  auto whileCurrent = [weak, current, mainQueue](std::function<void(HostController&)> work) {
    mainQueue->post([weak, tag = current->get(), work = std::move(work)] {
      auto self = weak.lock();
      if (self && ViewerSession::live(tag)) work(*self);
    });
  };
  capturer().setOnModeChange([whileCurrent](const std::string& mode) {
    whileCurrent([mode](HostController& self) { self.captureModeChanged(mode); });
  });
  pointerTracker_->onShape = [weak](const PointerShape& shape) {
    if (auto self = weak.lock()) PointerFeed::shapeChanged(shape, self->pointerPeers());
  };
  pointerTracker_->onMove = [weak](Point point) {
    if (auto self = weak.lock())
      self->pointerFeed_.moved(point, self->displayID(), self->activeScreens(), self->pointerPeers());
  };
  capturer().setOnStopped([whileCurrent](const std::optional<std::string>& error) {
    whileCurrent([error](HostController& self) { self.captureStopped(error); });
  });
}

void HostController::captureModeChanged(const std::string& mode) {
  if (viewer_->peer) viewer_->peer->sendJSON(CaptureInfo(mode));
}

void HostController::captureStopped(const std::optional<std::string>& error) {
  if (!viewer_->peer) return;
  Log::error("capture stopped: " + (error ? *error : std::string("the capture ended without an error")));
  SignalMessage notice("notice");
  notice.code = "capture-failed";
  send(notice);
  send(SignalMessage("drop-viewer"));
  endSession("capture stopped");
}

// ---- start and stop ----

void HostController::start() {
  if (platform_.networkProbe) platform_.networkProbe->warm();
  started_ = true;
  channels_.startAll();
  temp_->start();
}

void HostController::stop() {
  temp_->stop();
  relayWarmTimer_.cancel();
  relayWarmTimer_ = TaskHandle();
  endSession("host stopped");
  watcherKeeper_->endAll("host stopped", false);
  pairingKeeper_->closePairing();
  started_ = false;
  channels_.stopAll();
  setStatus(Status::stopped());
}

void HostController::shutdownSupport(std::function<void()> done) {
  stop();
  auto clients = std::make_shared<std::vector<std::shared_ptr<FirebaseSignalClient>>>();
  for (const auto& c : channels_.all())
    if (auto firebase = std::dynamic_pointer_cast<FirebaseSignalClient>(c->client)) clients->push_back(firebase);
  // Runs after this call returns, so the line below comes first.
  main().post([clients, done = std::move(done)]() mutable { completeAfterClosing(clients, 0, std::move(done)); });
  Log::info("shutdown of the support helper started");
}

void HostController::refreshTempPassword() { temp_->rotate(); }

// ---- state ----

std::optional<std::string> HostController::relaySeedJSON() const {
  auto channel = firebaseChannel();
  return channel ? channel->client->relaySeedJSON() : std::nullopt;
}

bool HostController::needsLogin(const Handshake::Accepted& accepted) const {
  return (accepted.device || accepted.isOwner) && pairing_->requirePassword();
}

void HostController::setStatus(const Status& status) {
  if (status == status_) return;
  status_ = status;
  if (onStatus_) onStatus_(status_);
}

int HostController::watcherCount() const {
  return static_cast<int>(std::count_if(watchers_.begin(), watchers_.end(), [](const auto& w) { return w.second->gate.load(); }));
}

std::vector<std::string> HostController::watcherNames() const {
  std::vector<std::shared_ptr<Watcher>> in;
  for (const auto& [id, w] : watchers_)
    if (w->gate) in.push_back(w);
  std::stable_sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a->since < b->since; });
  std::vector<std::string> names;
  for (const auto& w : in) names.push_back(w->name);
  return names;
}

int HostController::viewerCount() const {
  return watcherCount() + ((viewer_->peer && viewer_->gate.value()) ? 1 : 0);
}

bool HostController::guestConnected() const {
  return status_.is(Status::Kind::active) && viewer_->accepted && viewer_->accepted->isGuest;
}

std::vector<std::shared_ptr<PeerSession>> HostController::pointerPeers() const {
  std::vector<std::shared_ptr<PeerSession>> peers;
  if (viewer_->peer && viewer_->gate.value()) peers.push_back(viewer_->peer);
  for (const auto& [id, w] : watchers_)
    if (w->gate && w->peer) peers.push_back(w->peer);
  return peers;
}

std::optional<Date> HostController::watchCodeOpenUntil(Date now) const {
  if (!viewer_->gate.value() || !watchCode_ || !watchCode_->isUsable(now)) return std::nullopt;
  return watchCode_->expires;
}

std::vector<std::pair<DisplayID, Rect>> HostController::activeScreens() const {
  std::vector<std::pair<DisplayID, Rect>> screens;
  for (const auto& s : platform_.capture->displays->activeDisplays()) screens.emplace_back(s.id, s.bounds);
  return screens;
}

const std::shared_ptr<InputInjector>& HostController::injectorHandle() {
  if (injector_) return injector_;
  std::weak_ptr<HostController> weak = weak_from_this();
  auto displays = platform_.capture->displays;
  auto rects = [displays] {
    std::vector<Rect> out;
    for (const auto& s : displays->activeDisplays()) out.push_back(s.bounds);
    return out;
  };
  // The gate outlives each session: read here, not through the session.
  std::shared_ptr<InputGate> gate = viewer_->inputGate;
  auto bounds = [weak, gate, displays, rects]() -> Rect {
    uint32_t id;
    if (auto self = weak.lock())
      id = gate->inputDisplay.value().value_or(self->displayID());
    else
      id = displays->mainDisplayID();
    if (id != 0) return displays->displayBounds(id);
    // All screens: their union (none: the empty rectangle).
    std::optional<Rect> all;
    for (const auto& r : rects()) all = all ? all->united(r) : r;
    return all.value_or(Rect{});
  };
  auto screens = [weak, rects]() -> std::vector<Rect> {
    auto self = weak.lock();
    if (!self || self->displayID() != 0) return {};
    return rects();
  };
  injector_ = std::make_shared<InputInjector>(dispatcher(), platform_.eventPoster, std::move(bounds), std::move(screens));
  return injector_;
}

// ---- the road of WatcherKeeper and HandOver ----

void HostController::releaseInput() {
  if (injector_) injector_->releaseAll();  // nothing is held before the first use
}

void HostController::viewersChanged() {
  if (onViewersChanged_) onViewersChanged_();
}

// ---- figures ----

void HostController::sendProgress(std::function<void(int64_t, std::optional<PeerSession::VideoSendStats>)> callback) {
  auto peer = viewer_->peer;
  if (!peer) {
    callback(0, std::nullopt);
    return;
  }
  const int64_t frames = peer->framesPushed();
  peer->videoSendStats([callback = std::move(callback), frames](std::optional<PeerSession::VideoSendStats> stats) {
    callback(frames, std::move(stats));
  });
}

std::string HostController::captureDetail() const {
  const ScreenCapturer& c = picture_->capturer();
  return c.captureMode() + "; capture callbacks: " + std::to_string(c.rawCallbacks()) +
         "; last frame status: " + c.lastStatus();
}

}  // namespace tessaly

#pragma once
// The one object that owns one host: its signalling channels, the primary
// viewer's session and the watchers, the temporary password and the guest
// announcements, the capture, pointer and input objects, and the callbacks
// through which the owning application learns what happens.
//
// It is a facade over collaborators, each owning one concern: ChannelSet
// (channels, summaries, replacement), TempPasswordKeeper (password, guest
// access and its announcements), ViewerSession (the primary viewer's
// session, one object per session), SessionStart (a viewer's start up to the offer),
// AnswerCheck (the viewer's answer), PeerWiring (the events of the viewer's
// peer session), LinkWatch (the link lines that need its statistics),
// RelayNote (the relay line), PairingWindowKeeper (the pairing window and
// the removal of paired devices), ConsentGate (the question to the person
// at the computer), LoginPairing (login and pairing on the control
// channel), SignInCompletion (letting the viewer in), ControlRouter (what
// the primary viewer's data channels carry, and where it goes), PointerFeed
// (pointer messages), CaptureStart (capture once a viewer is in, and its
// stop), HelloRoster ("hello" and the roster), ViewChoices (display, extra
// screens, input focus, quality), QualityWatch (bandwidth watch, wallpaper,
// quality report, the watchers' quality), PointerInVideo (whether the
// pointer is painted into the picture), PictureRoute (the main capture and
// the extra screens' captures, and where their pictures go), WatcherKeeper
// (the further viewers of a mac-mode session), HandOver (control among the
// viewers and the watch code), PowerCommands, LockScreenControl,
// OverlayControl and UsageKeeper.
//
// No step holds the controller. Each is given, when it is built, the
// long-lived objects it works on and a road: a small interface of its own
// (declared in its header) for what it asks of the rest of the host. The
// controller provides the roads privately, handing each out weakly, and
// only delegates in them to the step or the state that owns the answer;
// the end of a session calls the steps that end with it in order.
//
// Threads (the whole map: ThreadMap.h): made by make() or makeSupport() as a
// shared object and used on the dispatcher's main queue only. Every callback
// it installs elsewhere holds it weakly; capture callbacks, which come on
// capture threads, hop to the main queue first, tagged with the session of
// that moment; a viewer's frames are filtered where they arrive and its
// input goes from there to the injector's queue. Every delayed piece of a
// session holds that session weakly and does nothing once it is gone or
// ended.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/ExtraScreens.h"
#include "TessalyCore/Capture/PointerTracker.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Features/ClipboardSync.h"
#include "TessalyCore/Features/PrintService.h"
#include "TessalyCore/Features/SessionFeatures.h"
#include "TessalyCore/HostController/AnswerCheck.h"
#include "TessalyCore/HostController/CaptureStart.h"
#include "TessalyCore/HostController/CaptureStartTask.h"
#include "TessalyCore/HostController/ChannelSet.h"
#include "TessalyCore/HostController/ConsentGate.h"
#include "TessalyCore/HostController/ControlRouter.h"
#include "TessalyCore/HostController/CurrentViewer.h"
#include "TessalyCore/HostController/HandOver.h"
#include "TessalyCore/HostController/HelloRoster.h"
#include "TessalyCore/HostController/HostPlatform.h"
#include "TessalyCore/HostController/HostStatus.h"
#include "TessalyCore/HostController/LockScreenControl.h"
#include "TessalyCore/HostController/LinkWatch.h"
#include "TessalyCore/HostController/LoginPairing.h"
#include "TessalyCore/HostController/OverlayControl.h"
#include "TessalyCore/HostController/PairingWindowKeeper.h"
#include "TessalyCore/HostController/PeerWiring.h"
#include "TessalyCore/HostController/PictureRoute.h"
#include "TessalyCore/HostController/PointerFeed.h"
#include "TessalyCore/HostController/PointerInVideo.h"
#include "TessalyCore/HostController/PowerCommands.h"
#include "TessalyCore/HostController/QualityWatch.h"
#include "TessalyCore/HostController/RelayNote.h"
#include "TessalyCore/HostController/SessionStart.h"
#include "TessalyCore/HostController/SignInCompletion.h"
#include "TessalyCore/HostController/TempPasswordKeeper.h"
#include "TessalyCore/HostController/UsageKeeper.h"
#include "TessalyCore/HostController/ViewChoices.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/HostController/WatcherKeeper.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Security/LoginThrottle.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Security/RemoteRelay.h"
#include "TessalyCore/Security/WatchCode.h"
#include "TessalyCore/Signal/FirebaseConfig.h"
#include "TessalyCore/WebRTC/FrameSinks.h"
#include "TessalyCore/WebRTC/HeldFrame.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

class HostController : public std::enable_shared_from_this<HostController>,
                       // The roads the session steps take back to the host; each is
                       // handed out weakly (road<...>()) and only delegates.
                       private WatcherKeeper::Road,
                       private HandOver::Road,
                       private PowerCommands::Road,
                       private LockScreenControl::Road,
                       private OverlayControl::Road,
                       private UsageKeeper::Road,
                       private ConsentGate::Road,
                       private SignInCompletion::Road,
                       private LoginPairing::Road,
                       private PairingWindowKeeper::Road,
                       private ControlRouter::Input,
                       private ControlRouter::SignIn,
                       private ControlRouter::Screens,
                       private ControlRouter::Overlays,
                       private ControlRouter::Computer,
                       private ControlRouter::Watchers,
                       private ControlRouter::Features,
                       private CaptureStart::Road,
                       private HelloRoster::Road,
                       private ViewChoices::Road,
                       private PointerInVideo::Road,
                       private QualityWatch::Road,
                       private SessionStart::Road,
                       private AnswerCheck::Road,
                       private PeerWiring::Road,
                       private LinkWatch::Road {
 public:
  using Status = HostStatus;

  static constexpr Duration answerTimeout = SessionStart::answerTimeout;
  static constexpr Duration signInTimeout = SessionStart::signInTimeout;
  static constexpr int attemptsPerSession = LoginPairing::attemptsPerSession;
  static constexpr int maxViewers = WatcherKeeper::maxViewers;
  // The home relay address of a support host: a loopback address that is
  // never contacted (its channel is removed at once).
  static constexpr const char* supportRelayPlaceholder = "ws://127.0.0.1:9/";
  // The relay list is fetched ahead of need this often.
  static constexpr Duration relayWarmInterval = std::chrono::seconds(600);

  // A host reachable through its own relay at `relayURL`, optionally a
  // remote relay and optionally the Firebase database (mac mode). Needs
  // `platform.transports.relay`. Nothing connects before start().
  static std::shared_ptr<HostController> make(HostPlatform platform, std::string deviceId, std::string relayURL,
                                              std::optional<RemoteRelay> remote, std::optional<FirebaseConfig> firebase,
                                              std::shared_ptr<PairingStore> pairing,
                                              std::shared_ptr<SecretStoring> secrets);
  // The support application's host: one Firebase channel in support mode
  // whose device ID is the support code, guest access on, and with a
  // `password` that is six digits once white space and "-" are removed, a
  // fixed temporary password of those digits (otherwise a generated one).
  static std::shared_ptr<HostController> makeSupport(HostPlatform platform, std::string supportCode,
                                                     FirebaseConfig firebase, std::shared_ptr<PairingStore> pairing,
                                                     std::optional<std::string> password);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // ---- callbacks (main queue; each installed callback holds its owner weakly) ----
  // Told the new status after every change (never for an unchanged one).
  void setOnStatus(std::function<void(const Status&)> callback) { onStatus_ = std::move(callback); }
  void setOnPairingChanged(std::function<void(const std::optional<PairingWindow>&)> callback) {
    onPairingChanged_ = std::move(callback);
  }
  void setOnPaired(std::function<void(const std::string& name)> callback) { onPaired_ = std::move(callback); }
  void setOnIdentityChanged(std::function<void(const std::string& id)> callback) {
    onIdentityChanged_ = std::move(callback);
  }
  void setOnCredentialsRevoked(std::function<void()> callback) { onCredentialsRevoked_ = std::move(callback); }
  void setOnRemoteChanged(std::function<void()> callback) { onRemoteChanged_ = std::move(callback); }
  void setOnViewersChanged(std::function<void()> callback) { onViewersChanged_ = std::move(callback); }
  void setOnTempPasswordChanged(std::function<void()> callback) { onTempPasswordChanged_ = std::move(callback); }
  // Support mode: asks the person at the computer whether to let the viewer
  // in; the reply callback takes the answer.
  void setOnConsent(std::function<void(std::function<void(bool)> reply)> callback) {
    onConsent_ = std::move(callback);
  }
  void setOnRestartApp(std::function<void()> callback) { onRestartApp_ = std::move(callback); }
  // Whether lock-screen unlock is offered and carried out; false until set.
  void setIsUnlockAllowed(std::function<bool()> callback) { isUnlockAllowed_ = std::move(callback); }
  // Each chat line of the signed-in viewer, and each file it uploaded (not
  // for printing), at its final location.
  void setOnChat(std::function<void(const std::string&)> callback) { features_->setOnChat(std::move(callback)); }
  void setOnFileReceived(std::function<void(const std::filesystem::path&)> callback) {
    features_->setOnFileReceived(std::move(callback));
  }
  bool isUnlockAllowed() const { return isUnlockAllowed_ && isUnlockAllowed_(); }

  const std::function<void(const std::optional<PairingWindow>&)>& onPairingChanged() const {
    return onPairingChanged_;
  }
  const std::function<void(const std::string&)>& onPaired() const { return onPaired_; }
  const std::function<void()>& onViewersChanged() const { return onViewersChanged_; }
  const std::function<void(std::function<void(bool)>)>& onConsent() const { return onConsent_; }
  const std::function<void()>& onRestartApp() const { return onRestartApp_; }

  // ---- lifecycle ----
  // Warms the network probe, starts every channel's client and the 5-second
  // temporary-password tick. The status follows the channels' reports.
  void start();
  // Stops the timers, the session, the watchers, the pairing window and the
  // clients (the channels stay); the status becomes stopped.
  void stop();
  // stop(), then closes every Firebase client in turn (a support host's
  // share and its session records go), then calls `done` once.
  void shutdownSupport(std::function<void()> done);
  // A new temporary password now; a running lock-out ends with it.
  void refreshTempPassword();
  // Ends the primary session (telling the channel to drop the viewer) and
  // every watcher.
  void disconnectViewer() override;
  // A chat line to the signed-in viewer: 1 to 4000 UTF-8 bytes, else nothing.
  void sendChat(const std::string& text) { features_->sendChat(text); }

  // ---- pairing (mac mode) ----
  // Opens a pairing window with `code` for 120 s from `now`, replacing any
  // earlier one, and answers it.
  PairingWindow beginPairing(std::string code, Date now) { return pairingKeeper_->beginPairing(std::move(code), now); }
  // Closes the open window, if any.
  void cancelPairing() { pairingKeeper_->closePairing(); }

  // ---- usage ----
  // The bytes and route of the last ended session, handed out once: at
  // once, or when its closing peer answered (within a second).
  void sessionUsage(std::function<void(const std::optional<SessionUsage::Totals>&)> completion) {
    usage_->sessionUsage(std::move(completion));
  }
  UsageKeeper& usageKeeper() { return *usage_; }
  // Revokes the device's relay token, removes it (throws the store's error)
  // and drops the viewer signed in as that device.
  void removeDevice(const std::string& id) { pairingKeeper_->removeDevice(id); }
  // Revokes every relay token, empties the list (throws the store's error)
  // and disconnects every viewer.
  void removeAllDevices() { pairingKeeper_->removeAllDevices(); }

  // ---- channels (mac mode) ----
  void setRemote(std::optional<RemoteRelay> remote);
  void setFirebase(std::optional<FirebaseConfig> firebase);
  std::optional<std::string> remoteSummary() const { return channels_.summary(Channel::Kind::relay); }
  std::optional<std::string> firebaseSummary() const { return channels_.summary(Channel::Kind::firebase); }
  // The client of the first Firebase channel when it is a FirebaseSignalClient.
  std::shared_ptr<FirebaseSignalClient> firebaseClient() const;
  // After the owner changed the access settings: a problem gives way to
  // waiting when a channel is ready.
  void settingsChanged();
  // Restarts every client, unless not started or a viewer is connected.
  void refreshConnections();

  // ---- state ----
  const Status& status() const { return status_; }
  const std::optional<PairingWindow>& pairingWindow() const override { return pairingWindow_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& relayURL() const { return relayURL_; }
  const std::shared_ptr<PairingStore>& pairing() const { return pairing_; }
  bool isSupport() const { return isSupport_; }
  bool started() const { return started_; }
  const TempPassword& tempPassword() const { return temp_->password(); }
  const TempAccess& tempAccess() const { return temp_->access(); }
  // Announces guest access at once and tells onTempPasswordChanged when the
  // guest flag changed; nothing when it did not.
  void setTempAccess(TempAccess access) { temp_->setAccess(access); }
  // Watchers signed in; their names in the order they signed in.
  int watcherCount() const;
  std::vector<std::string> watcherNames() const;
  // watcherCount(), plus the primary viewer while it is signed in.
  int viewerCount() const;
  // The status is active and the signed-in viewer is a guest.
  bool guestConnected() const;
  const std::optional<std::string>& viewerEmail() const { return viewer_->viewerEmail; }
  const std::optional<std::string>& viewerProviderName() const { return viewer_->viewerProvider; }
  const SessionSource& viewerSource() const { return viewer_->viewerSource; }
  // The relay list of the first Firebase channel as JSON for a viewer page,
  // while it has a valid one.
  std::optional<std::string> relaySeedJSON() const;
  // Whether an accepted viewer must still send the access password: a
  // paired device or the owner, while one is required.
  bool needsLogin(const Handshake::Accepted& accepted) const override;

  // ---- figures ----
  // With no viewer: 0 and none at once. Otherwise the frames handed to the
  // peer now, and its send statistics when they come (on the peer's queue).
  void sendProgress(std::function<void(int64_t, std::optional<PeerSession::VideoSendStats>)> callback);
  int captureFrames() const { return picture_->capturer().framesDelivered(); }
  std::optional<std::string> captureError() const { return picture_->capturer().lastError(); }
  // The capture mode, the raw callback count and the last frame status.
  std::string captureDetail() const;

 private:
  struct Token {};
  // Tests reach the steps and the state of a host through it.
  friend class HostControllerInside;

 public:
  HostController(Token, HostPlatform platform, std::string deviceId, std::string relayURL,
                 std::shared_ptr<PairingStore> pairing, std::shared_ptr<SecretStoring> secrets);

 private:
  // Shorthands of the controller's own code.
  Dispatcher& dispatcher() { return *platform_.dispatcher; }
  Executor& main() { return platform_.dispatcher->main(); }
  ScreenCapturer& capturer() { return picture_->capturer(); }
  ExtraScreens& extraScreens() { return picture_->extraScreens(); }
  FrameSinks& sinks() { return picture_->sinks(); }
  // The first Firebase channel, ready or not.
  std::shared_ptr<Channel> firebaseChannel() const { return channels_.first(Channel::Kind::firebase); }

  // ---- what most steps' roads ask: the primary viewer's current session,
  // the status, messages to the primary viewer and its end, the end of a
  // watcher, and the input released ----
  // The primary viewer's current session: the one taken on, or the blank
  // one between sessions.
  ViewerSession& current() override;
  // Stores and reports a status that differs from the current one.
  void setStatus(const Status& status) override;
  // Sends a message to the primary viewer through the active channel, with
  // its session id; dropped without an active channel.
  void send(SignalMessage message) override;
  // Ends the primary viewer's session (also when none runs) and lets it go:
  // a blank session takes its place.
  void endSession(const std::string& reason) override;
  // Ends a watcher once; asks the Firebase channel to drop it and tells it
  // `notice` when given.
  void endWatcher(const std::shared_ptr<Watcher>& watcher, const std::string& reason, bool drop,
                  const std::optional<std::string>& notice) override {
    watcherKeeper_->endWatcher(watcher, reason, drop, notice);
  }
  void releaseInput() override;
  void viewersChanged() override;

  // ---- the displays, the pointer, the roster, control and the capture's
  // stop, which the watchers, the hand-over and the picture steps share ----
  std::vector<DisplayInfo>& displays() override { return displays_; }
  // The display shown to the primary viewer (0: all screens); the input
  // queue reads it too.
  uint32_t displayID() const override { return displayID_.load(); }
  void setDisplayID(uint32_t id) override { displayID_.store(id); }
  std::optional<WatchCode>& watchCode() override { return watchCode_; }
  // Built on first use, on the "tessaly.input" queue; the handlers that
  // inject from the receiving thread take it too.
  const std::shared_ptr<InputInjector>& injectorHandle() override;
  // The primary peer while signed in, then every signed-in watcher's peer.
  std::vector<std::shared_ptr<PeerSession>> pointerPeers() const override;
  // The pointer is painted into the pictures now.
  bool pointerInVideo() const override { return pointerInVideo_->inVideo(); }
  void updatePointerInVideo() override { pointerInVideo_->update(); }
  // Sends every signed-in viewer the roster.
  void broadcastRoster() override { helloRoster_->broadcastRoster(); }
  // Hands control to "admin" or to a watcher's session.
  void changeController(const ControlHolder& holder) override { captureStart_->changeController(holder); }
  void stopCaptureIfNobodyWatches() override { captureStart_->stopCaptureIfNobodyWatches(); }

  // Construction.
  void build(const std::optional<RemoteRelay>& remote, const std::optional<FirebaseConfig>& firebase);
  std::shared_ptr<Channel> makeChannel(const std::string& url, const std::optional<Bytes>& secret, Channel::Kind kind);
  std::shared_ptr<Channel> makeFirebaseChannel(const FirebaseConfig& config);
  std::shared_ptr<Channel> wire(std::shared_ptr<Channel> channel);
  void replaceChannel(Channel::Kind kind, std::shared_ptr<Channel> replacement);
  void installCaptureCallbacks();
  // Builds the collaborators that carry a viewer's session, each with its
  // road.
  void installSessionSteps();
  // Builds the collaborators of a signed-in session, each with its road.
  void installSignedInSteps();
  // Builds the capture start, "hello" and the roster, the viewer's choices,
  // the pointer decision and the quality watch.
  void installPictureSteps();
  void installFeatures();

  // Signalling.
  void relayStateChanged(SignalClient::State state, const std::shared_ptr<Channel>& channel);
  void handle(const SignalMessage& message, const std::shared_ptr<Channel>& channel);
  void viewerJoined(const SignalMessage& message, const std::shared_ptr<Channel>& channel);
  std::shared_ptr<Watcher> watcherOf(const SignalMessage& message) const;
  void warmRelay(const std::shared_ptr<Channel>& channel);
  void remoteChanged();

  // Capture events on the main queue.
  void captureStopped(const std::optional<std::string>& error);
  void captureModeChanged(const std::string& mode);

  // ---- the rest of what the capture start, "hello" and the roster, the
  // viewer's choices, the pointer decision and the quality watch ask ----
  std::vector<std::shared_ptr<Watcher>> signedInWatchers() const override;
  bool watcherSignedIn() const override { return watcherCount() > 0; }
  void readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession,
                 std::function<void(const HelloRoster::Facts&)> done) override;
  void sendHello(const HelloRoster::Facts& facts) override;
  void startBandwidthWatch() override;
  void stopWhiteboard() override;
  void updateWallpaper() override;
  void sendQualityInfo() override;
  void refreshQuality() override;

  std::optional<Date> watchCodeOpenUntil(Date now) const;

  // One of the roads this host provides, as a weak reference that shares
  // the host's own count.
  template <class R>
  std::weak_ptr<R> road() {
    return std::shared_ptr<R>(shared_from_this(), static_cast<R*>(this));
  }

  // For ConsentGate.
  std::function<void(std::function<void(bool)> reply)> consentQuestion() override;
  void letIn(const std::weak_ptr<ViewerSession>& viewerSession) override;
  // For SignInCompletion.
  void beginFeatures(const std::shared_ptr<PeerSession>& peer, bool clipboard) override;
  void startLockWatch() override;
  std::optional<CapturePrewarm> takeCapturePrewarm() override;
  void startCapture(const std::weak_ptr<ViewerSession>& viewerSession,
                    const std::shared_ptr<CaptureStartTask>& prewarm) override;
  // For LoginPairing (needsLogin and pairingWindow are public).
  void closePairing() override;
  void paired(const std::string& name) override;
  // For PairingWindowKeeper (disconnectViewer is public).
  std::optional<PairingWindow>& window() override;
  void pairingChanged(const std::optional<PairingWindow>& window) override;
  // For ControlRouter.
  std::shared_ptr<InputInjector> inputInjector() override;
  std::function<bool()> inputTrusted() override;
  void handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession) override;
  void handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession) override;
  uint32_t shownDisplay() const override;
  void drawStroke(int64_t id, const std::vector<double>& flat, const std::string& color, double width, bool keep,
                  std::optional<double> hold, uint32_t display) override;
  void drawUndo() override;
  void drawClear() override;
  void setBlackScreen(bool on, const std::string& scope) override;
  void handleUnlock(const std::string& password) override;
  void grant(const std::optional<std::string>& to) override;
  void revoke() override;
  void deny(const std::optional<std::string>& to) override;
  void kick(const std::optional<std::string>& who) override;
  void invite(bool on) override;
  void handleFeature(const ControlMessage& message) override;
  void handleFileData(const std::string& bytes) override;
  void switchDisplay(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& session) override {
    viewChoices_->switchDisplay(id, session);
  }
  void setExtraScreens(const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>& session) override {
    viewChoices_->setExtraScreens(ids, session);
  }
  void focusScreen(std::optional<int64_t> id) override { viewChoices_->focusScreen(id); }
  void setQualityMode(QualityMode mode) override { viewChoices_->setQualityMode(mode); }
  // The signed-in primary viewer's "power" command ("" when it sent no text).
  void handlePower(const std::string& text) override { power_->handlePower(text); }
  std::vector<std::pair<DisplayID, Rect>> activeScreens() const;

  // The roads of the power commands, the screen lock, the overlays and the
  // usage keeper (HostController.cpp).
  void restartApp() override;
  bool unlockAllowed() override;
  std::shared_ptr<InputInjector> typingInjector() override;
  uint32_t shownDisplay() override;
  std::optional<SessionUsage::Totals>& runningFigure() override;

  // What the session steps ask of the controller; each delegates to the
  // step or the state that owns it.
  // SessionStart.
  std::vector<IceServerConfig> noteRelay(const RelayServers::Result& result,
                                         const std::vector<IceServerConfig>& base) override;
  // The handlers of the primary viewer's peer session of `session`, given
  // to it at creation (their queue: the main queue).
  PeerSession::Handlers peerHandlers(const std::weak_ptr<ViewerSession>& session) override {
    return peerWiring_->handlers(session);
  }
  // The session's gathering line, once.
  void logLinkGathering() override { peerWiring_->logLinkGathering(); }
  void keepPrewarm(CapturePrewarm prewarm) override;
  // AnswerCheck.
  std::optional<PairingWindow>& pairingWindowToCheck() override { return pairingWindow_; }
  // PeerWiring.
  PeerWiring::FrameHandler makeControlHandler(const std::weak_ptr<ViewerSession>& viewerSession) override;
  PeerWiring::FrameHandler makeFileHandler(const std::weak_ptr<ViewerSession>& viewerSession) override;
  PeerWiring::FrameHandler makePointerHandler(const std::weak_ptr<ViewerSession>& viewerSession) override;
  void askConsent(const std::weak_ptr<ViewerSession>& viewerSession) override;
  void becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession) override;
  void logLinkRoute(const std::weak_ptr<ViewerSession>& viewerSession, int attempt) override;
  void linkStatsTick(const std::weak_ptr<ViewerSession>& viewerSession) override;
  void logLinkFailure(std::function<void()> done) override;
  // LinkWatch.
  void noteRunningUsage(const std::optional<SessionUsage::Totals>& totals) override;

  HostPlatform platform_;
  const std::string deviceId_;
  const std::string relayURL_;
  const std::shared_ptr<PairingStore> pairing_;
  const std::shared_ptr<SecretStoring> accountSecrets_;
  bool isSupport_ = false;
  bool started_ = false;
  Status status_ = Status::stopped();

  std::function<void(const Status&)> onStatus_;
  std::function<void(const std::optional<PairingWindow>&)> onPairingChanged_;
  std::function<void(const std::string&)> onPaired_;
  std::function<void(const std::string&)> onIdentityChanged_;
  std::function<void()> onCredentialsRevoked_;
  std::function<void()> onRemoteChanged_;
  std::function<void()> onViewersChanged_;
  std::function<void()> onTempPasswordChanged_;
  std::function<void(std::function<void(bool)>)> onConsent_;
  std::function<void()> onRestartApp_;
  std::function<bool()> isUnlockAllowed_;
  // Tests of the later steps of a session put their own start of a primary
  // viewer's session (a peer without an offer) in place of SessionStart's.
  std::function<void(const std::optional<std::string>&)> sessionStartForTests_;

  ChannelSet channels_;
  std::shared_ptr<ViewerSession> viewer_;
  // The same, for the capture threads.
  const std::shared_ptr<CurrentViewer> currentViewer_ = std::make_shared<CurrentViewer>();
  std::shared_ptr<TempPasswordKeeper> temp_;
  std::shared_ptr<PairingWindowKeeper> pairingKeeper_;
  std::shared_ptr<UsageKeeper> usage_;
  std::shared_ptr<ControlRouter> router_;
  std::shared_ptr<ConsentGate> consent_;
  std::shared_ptr<LoginPairing> loginPairing_;
  std::shared_ptr<SignInCompletion> signIn_;
  std::shared_ptr<SessionStart> sessionStart_;
  std::shared_ptr<AnswerCheck> answerCheck_;
  std::shared_ptr<PeerWiring> peerWiring_;
  std::shared_ptr<LinkWatch> linkWatch_;
  std::shared_ptr<WatcherKeeper> watcherKeeper_;
  std::shared_ptr<HandOver> handOver_;
  RelayNote relayNote_;
  LoginThrottle loginThrottle_;
  Bytes ownerKey_;
  std::map<std::string, std::shared_ptr<Watcher>> watchers_;
  std::optional<PairingWindow> pairingWindow_;
  std::optional<WatchCode> watchCode_;

  std::unique_ptr<PictureRoute> picture_;
  std::unique_ptr<PointerTracker> pointerTracker_;
  PointerFeed pointerFeed_;
  std::shared_ptr<const PrintService> printService_;
  std::shared_ptr<ClipboardSync> clipboard_;
  std::shared_ptr<SessionFeatures> features_;
  std::shared_ptr<CaptureStart> captureStart_;
  std::shared_ptr<HelloRoster> helloRoster_;
  std::shared_ptr<ViewChoices> viewChoices_;
  std::shared_ptr<PointerInVideo> pointerInVideo_;
  std::shared_ptr<PowerCommands> power_;
  std::shared_ptr<LockScreenControl> lockScreen_;
  std::shared_ptr<OverlayControl> overlays_;
  std::shared_ptr<QualityWatch> qualityWatch_;
  std::shared_ptr<InputInjector> injector_;
  std::atomic<uint32_t> displayID_{0};
  std::vector<DisplayInfo> displays_;

  TaskHandle relayWarmTimer_;
};

}  // namespace tessaly

#include "TessalyCore/HostController/SessionStart.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

void sendNotice(HostController& host, const char* code) {
  SignalMessage notice("notice");
  notice.code = code;
  host.send(notice);
  host.send(SignalMessage("drop-viewer"));
}

bool debugStatsWanted() {
  const char* value = std::getenv("TESSALY_DEBUG");
  return value && std::strcmp(value, "1") == 0;
}

}  // namespace

std::shared_ptr<SessionStart> SessionStart::make(std::weak_ptr<HostController> host) {
  return std::make_shared<SessionStart>(std::move(host));
}

void SessionStart::install(SessionHooks& hooks) {
  std::weak_ptr<SessionStart> weak = weak_from_this();
  hooks.startSession = [weak](const std::optional<std::string>& session) {
    if (auto self = weak.lock()) self->start(session);
  };
}

std::shared_ptr<HostController> SessionStart::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto host = host_.lock();
  if (!host || !ViewerSession::live(viewerSession)) return nullptr;
  return host;
}

int SessionStart::extraScreenCount(const std::vector<DisplayInfo>& displays) {
  const auto n = std::count_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.id != 0; });
  if (n < 2) return 0;
  return static_cast<int>(std::min<long>(n, 4)) - 1;
}

uint32_t SessionStart::chooseDisplay(const std::vector<DisplayInfo>& displays, uint32_t current, uint32_t systemMain) {
  for (const auto& d : displays)
    if (d.id == current) return current;
  for (const auto& d : displays)
    if (d.main) return d.id;
  if (!displays.empty()) return displays.front().id;
  return systemMain;
}

void SessionStart::start(const std::optional<std::string>& session) {
  auto host = host_.lock();
  if (!host) return;
  HostPlatform& platform = host->platform();
  // The blank session the viewer joined into ends here, and the viewer's
  // own session is made in its place, with nothing of an earlier one.
  const ViewerSession& joined = host->viewer();
  Log::info(joined.viewerSource.joinedLine(joined.viewerProvider));
  const std::shared_ptr<Channel> channel = joined.active;

  // The line comes on the probe's queue and is only logged.
  if (platform.networkProbe) platform.networkProbe->describe([](std::string line) { Log::info(line); });

  host->endSession("new viewer");
  ViewerSession& v = host->viewer();
  v.linkStart = host->main().now();
  v.usageFallback.reset();
  v.active = channel;

  v.primarySession = session;
  const std::weak_ptr<ViewerSession> viewerSession = v.weak_from_this();

  if (host->pairing()->requirePassword() && !host->pairing()->hasPassword()) {
    sendNotice(*host, "setup-required");
    host->endSession("a password is required but none is set");
    host->setStatus(HostStatus::problem("Set a password, or turn off \"Require password\""));
    return;
  }
  const bool screenAllowed = platform.screenCaptureAllowed ? platform.screenCaptureAllowed()
                                                           : platform.capture->displays->screenCaptureAllowed();
  if (!screenAllowed) {
    // The X display has no prompt for it: there is nothing to ask.
    sendNotice(*host, "screen-permission");
    host->endSession("no Screen Recording permission");
    host->setStatus(HostStatus::problem("Screen capture permission is needed"));
    return;
  }
  const bool trusted = platform.inputTrusted && platform.inputTrusted();
  // Without trust the session goes on; input is refused message by message.
  if (!trusted && platform.requestInputTrust) platform.requestInputTrust();

  // The display list waits for the display server: off the main queue.
  std::weak_ptr<SessionStart> weak = weak_from_this();
  Executor* mainQueue = &host->main();
  host->dispatcher().global().post([weak, viewerSession, mainQueue, capture = platform.capture] {
    auto result = capture->availableDisplays();
    mainQueue->post([weak, viewerSession, result = std::move(result)] {
      auto self = weak.lock();
      auto host = self ? self->host_.lock() : nullptr;
      if (!host) return;
      if (!result) {
        if (ViewerSession::live(viewerSession)) {
          Log::error("session start failed: " + result.error().text());
          self->failed(viewerSession, result.error().text());
        }
        return;
      }
      host->displays() = *result;
      self->displaysListed(viewerSession, *result);
    });
  });
}

void SessionStart::displaysListed(const std::weak_ptr<ViewerSession>& viewerSession, const std::vector<DisplayInfo>& displays) {
  auto host = current(viewerSession);
  if (!host) return;
  host->setDisplayID(chooseDisplay(displays, host->displayID(), host->platform().capture->displays->mainDisplayID()));

  auto channel = host->viewer().active;
  if (!channel) {
    relayListed(viewerSession, {});
    return;
  }
  std::weak_ptr<SessionStart> weak = weak_from_this();
  std::weak_ptr<HostController> weakHost = host;
  auto base = channel->iceServers;
  channel->client->relayIceServers(base, [weak, weakHost, viewerSession, base](std::optional<RelayServers::Result> answer) {
    auto self = weak.lock();
    auto host = weakHost.lock();
    if (!self || !host) return;
    std::vector<IceServerConfig> servers = base;
    if (answer) servers = host->hooks().noteRelay ? host->hooks().noteRelay(*answer, base)
                                                  : (answer->servers.empty() ? base : answer->servers);
    self->relayListed(viewerSession, std::move(servers));
  });
}

void SessionStart::relayListed(const std::weak_ptr<ViewerSession>& viewerSession, std::vector<IceServerConfig> servers) {
  auto host = current(viewerSession);
  if (!host) return;
  ViewerSession& v = host->viewer();
  host->mark("relay");

  const int extras = extraScreenCount(host->displays());
  auto* factory = host->platform().peerConnections;
  auto peer = factory ? PeerSession::create(host->dispatcher(), *factory, {.iceServers = std::move(servers), .extraScreens = extras, .framesWhereReceived = true},
                                            host->main(),
                                            host->peerHandlers(viewerSession))
                      : nullptr;
  if (!peer) {
    Log::error(std::string("session start failed: ") + describe(CaptureError::displayNotFound));
    failed(viewerSession, describe(CaptureError::displayNotFound));
    return;
  }
  v.peer = peer;
  if (debugStatsWanted()) {
    PeerSession::startRTCLogging(*factory);
    peer->startDebugStats();
  }

  std::weak_ptr<HostController> weakHost = host;
  v.linkGatherTimeout = host->schedule(std::chrono::seconds(8), viewerSession, [weakHost] {
    if (auto h = weakHost.lock()) h->logLinkGathering();
  });
  prewarmCapture(viewerSession);

  const std::string nonce = AuthProof::randomNonce();
  v.hostNonce = nonce;
  // The viewer derives the temporary password's key from the offer before
  // it answers; the host derives its own meanwhile, so the answer is checked
  // at once. Not while guests are kept out: no answer would use it.
  const TempPassword& temp = host->tempPassword();
  if (host->tempAccess().guest && temp.lockRemaining(host->tempKeeper().now()) <= 0) {
    auto key = std::make_shared<TempKey>(temp.value, host->deviceId(), nonce);
    v.tempKey = key;
    host->dispatcher().global().post([key] { key->get(); });
  }
  host->setStatus(HostStatus::authenticating());

  // The offer comes back on the main queue, the peer session's owner queue.
  std::weak_ptr<SessionStart> weak = weak_from_this();
  peer->createOffer([weak, viewerSession, nonce](Expected<std::string> sdp) {
    if (auto self = weak.lock()) self->offerMade(viewerSession, nonce, sdp ? std::optional<std::string>(*sdp) : std::nullopt);
  });
}

void SessionStart::offerMade(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& nonce, const std::optional<std::string>& sdp) {
  auto host = current(viewerSession);
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!sdp) {
    sendNotice(*host, "capture-failed");
    host->endSession("offer failed");
    return;
  }
  v.offerSDP = sdp;
  SignalMessage offer("offer");
  offer.sdp = sdp;
  offer.nonce = nonce;
  const auto& window = host->pairingWindow();
  offer.pairing = window && window->isOpen(host->tempKeeper().now());
  host->send(offer);
  for (const auto& candidate : std::exchange(v.heldCandidates, {})) host->send(candidate);
  host->mark("offer");

  std::weak_ptr<HostController> weakHost = host;
  v.answerDeadline = host->schedule(HostController::answerTimeout, viewerSession, [weakHost] {
    if (auto h = weakHost.lock()) {
      sendNotice(*h, "auth-failed");
      h->endSession("no answer in time");
    }
  });
  v.signInDeadline = host->schedule(HostController::signInTimeout, viewerSession, [weakHost] {
    if (auto h = weakHost.lock()) {
      sendNotice(*h, "auth-failed");
      h->endSession("sign-in not completed in time");
    }
  });
}

void SessionStart::failed(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& description) {
  auto host = current(viewerSession);
  if (!host) return;
  sendNotice(*host, "capture-failed");
  host->endSession("session start failed");
  host->setStatus(HostStatus::problem("Could not start the session: " + description));
}

void SessionStart::prewarmCapture(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  for (const auto& [id, w] : host->watchers())
    if (w->gate) return;

  auto held = host->heldFrameHandle();
  held->clear();
  host->capturer().setFrameHandler([held](const PixelBufferRef& picture, int64_t ns) { held->store(picture, ns); });

  auto task = std::make_shared<CaptureStartTask>();
  // The start completes on the main queue; its failure only matters to the
  // sign-in, which starts capture again.
  host->capturer().start(host->displayID(), [task](const CaptureStatus& status) { task->finish(status); });
  host->capturePrewarm() = CapturePrewarm{viewerSession, task};
}

}  // namespace tessaly

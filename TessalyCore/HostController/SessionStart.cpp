#include "TessalyCore/HostController/SessionStart.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace {

void sendNotice(SessionStart::Road& road, const char* code) {
  SignalMessage notice("notice");
  notice.code = code;
  road.send(notice);
  road.send(SignalMessage("drop-viewer"));
}

bool debugStatsWanted() {
  const char* value = std::getenv("TESSALY_DEBUG");
  return value && std::strcmp(value, "1") == 0;
}

// Runs `work` on the main queue after `delay` while `session` is live.
TaskHandle schedule(Duration delay, const std::weak_ptr<ViewerSession>& session, std::function<void()> work) {
  auto s = session.lock();
  return s ? s->schedule(delay, std::move(work)) : TaskHandle();
}

}  // namespace

SessionStart::SessionStart(const HostPlatform& platform, std::shared_ptr<PairingStore> pairing,
                           TempPasswordKeeper& temp, std::string deviceId, ScreenCapturer& capturer,
                           std::shared_ptr<HeldFrame> heldFrame, std::weak_ptr<Road> road)
    : platform_(platform),
      dispatcher_(*platform.dispatcher),
      pairing_(std::move(pairing)),
      temp_(temp),
      deviceId_(std::move(deviceId)),
      capturer_(capturer),
      heldFrame_(std::move(heldFrame)),
      road_(std::move(road)) {}

std::shared_ptr<SessionStart::Road> SessionStart::road(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto road = road_.lock();
  if (!road || !ViewerSession::live(viewerSession)) return nullptr;
  return road;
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
  auto road = road_.lock();
  if (!road) return;
  // The blank session the viewer joined into ends here, and the viewer's
  // own session is made in its place, with nothing of an earlier one.
  const ViewerSession& joined = road->current();
  Log::info(joined.viewerSource.joinedLine(joined.viewerProvider));
  const std::shared_ptr<Channel> channel = joined.active;

  // The line comes on the probe's queue and is only logged.
  if (platform_.networkProbe) platform_.networkProbe->describe([](std::string line) { Log::info(line); });

  road->endSession("new viewer");
  ViewerSession& v = road->current();
  v.linkStart = dispatcher_.main().now();
  v.usageFallback.reset();
  v.active = channel;

  v.primarySession = session;
  const std::weak_ptr<ViewerSession> viewerSession = v.weak_from_this();

  if (pairing_->requirePassword() && !pairing_->hasPassword()) {
    sendNotice(*road, "setup-required");
    road->endSession("a password is required but none is set");
    road->setStatus(HostStatus::problem("Set a password, or turn off \"Require password\""));
    return;
  }
  const bool screenAllowed = platform_.screenCaptureAllowed ? platform_.screenCaptureAllowed()
                                                            : platform_.capture->displays->screenCaptureAllowed();
  if (!screenAllowed) {
    // The X display has no prompt for it: there is nothing to ask.
    sendNotice(*road, "screen-permission");
    road->endSession("no Screen Recording permission");
    road->setStatus(HostStatus::problem("Screen capture permission is needed"));
    return;
  }
  const bool trusted = platform_.inputTrusted && platform_.inputTrusted();
  // Without trust the session goes on; input is refused message by message.
  if (!trusted && platform_.requestInputTrust) platform_.requestInputTrust();

  // The display list waits for the display server: off the main queue.
  std::weak_ptr<SessionStart> weak = weak_from_this();
  Executor* mainQueue = &dispatcher_.main();
  dispatcher_.global().post([weak, viewerSession, mainQueue, capture = platform_.capture] {
    auto result = capture->availableDisplays();
    mainQueue->post([weak, viewerSession, result = std::move(result)] {
      auto self = weak.lock();
      auto road = self ? self->road_.lock() : nullptr;
      if (!road) return;
      if (!result) {
        if (ViewerSession::live(viewerSession)) {
          Log::error("session start failed: " + result.error().text());
          self->failed(viewerSession, result.error().text());
        }
        return;
      }
      road->displays() = *result;
      self->displaysListed(viewerSession, *result);
    });
  });
}

void SessionStart::displaysListed(const std::weak_ptr<ViewerSession>& viewerSession, const std::vector<DisplayInfo>& displays) {
  auto road = this->road(viewerSession);
  if (!road) return;
  road->setDisplayID(chooseDisplay(displays, road->displayID(), platform_.capture->displays->mainDisplayID()));

  auto channel = road->current().active;
  if (!channel) {
    relayListed(viewerSession, {});
    return;
  }
  std::weak_ptr<SessionStart> weak = weak_from_this();
  std::weak_ptr<Road> weakRoad = road_;
  auto base = channel->iceServers;
  channel->client->relayIceServers(base, [weak, weakRoad, viewerSession, base](std::optional<RelayServers::Result> answer) {
    auto self = weak.lock();
    auto road = weakRoad.lock();
    if (!self || !road) return;
    std::vector<IceServerConfig> servers = base;
    if (answer) servers = road->noteRelay(*answer, base);
    self->relayListed(viewerSession, std::move(servers));
  });
}

void SessionStart::relayListed(const std::weak_ptr<ViewerSession>& viewerSession, std::vector<IceServerConfig> servers) {
  auto road = this->road(viewerSession);
  if (!road) return;
  ViewerSession& v = road->current();
  v.mark("relay", dispatcher_.main().now());

  const int extras = extraScreenCount(road->displays());
  auto* factory = platform_.peerConnections;
  auto peer = factory ? PeerSession::create(dispatcher_, *factory, {.iceServers = std::move(servers), .extraScreens = extras, .framesWhereReceived = true},
                                            dispatcher_.main(),
                                            road->peerHandlers(viewerSession))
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

  std::weak_ptr<Road> weakRoad = road_;
  v.linkGatherTimeout = schedule(std::chrono::seconds(8), viewerSession, [weakRoad] {
    if (auto r = weakRoad.lock()) r->logLinkGathering();
  });
  prewarmCapture(viewerSession);

  const std::string nonce = AuthProof::randomNonce();
  v.hostNonce = nonce;
  // The viewer derives the temporary password's key from the offer before
  // it answers; the host derives its own meanwhile, so the answer is checked
  // at once. Not while guests are kept out: no answer would use it.
  const TempPassword& temp = temp_.password();
  if (temp_.access().guest && temp.lockRemaining(temp_.now()) <= 0) {
    auto key = std::make_shared<TempKey>(temp.value, deviceId_, nonce);
    v.tempKey = key;
    dispatcher_.global().post([key] { key->get(); });
  }
  road->setStatus(HostStatus::authenticating());

  // The offer comes back on the main queue, the peer session's owner queue.
  std::weak_ptr<SessionStart> weak = weak_from_this();
  peer->createOffer([weak, viewerSession, nonce](Expected<std::string> sdp) {
    if (auto self = weak.lock()) self->offerMade(viewerSession, nonce, sdp ? std::optional<std::string>(*sdp) : std::nullopt);
  });
}

void SessionStart::offerMade(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& nonce, const std::optional<std::string>& sdp) {
  auto road = this->road(viewerSession);
  if (!road) return;
  ViewerSession& v = road->current();
  if (!sdp) {
    sendNotice(*road, "capture-failed");
    road->endSession("offer failed");
    return;
  }
  v.offerSDP = sdp;
  SignalMessage offer("offer");
  offer.sdp = sdp;
  offer.nonce = nonce;
  const auto& window = road->pairingWindow();
  offer.pairing = window && window->isOpen(temp_.now());
  road->send(offer);
  for (const auto& candidate : std::exchange(v.heldCandidates, {})) road->send(candidate);
  v.mark("offer", dispatcher_.main().now());

  std::weak_ptr<Road> weakRoad = road_;
  v.answerDeadline = schedule(answerTimeout, viewerSession, [weakRoad] {
    if (auto r = weakRoad.lock()) {
      sendNotice(*r, "auth-failed");
      r->endSession("no answer in time");
    }
  });
  v.signInDeadline = schedule(signInTimeout, viewerSession, [weakRoad] {
    if (auto r = weakRoad.lock()) {
      sendNotice(*r, "auth-failed");
      r->endSession("sign-in not completed in time");
    }
  });
}

void SessionStart::failed(const std::weak_ptr<ViewerSession>& viewerSession, const std::string& description) {
  auto road = this->road(viewerSession);
  if (!road) return;
  sendNotice(*road, "capture-failed");
  road->endSession("session start failed");
  road->setStatus(HostStatus::problem("Could not start the session: " + description));
}

void SessionStart::prewarmCapture(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = road_.lock();
  if (!road) return;
  if (road->watcherSignedIn()) return;

  auto held = heldFrame_;
  held->clear();
  capturer_.setFrameHandler([held](const PixelBufferRef& picture, int64_t ns) { held->store(picture, ns); });

  auto task = std::make_shared<CaptureStartTask>();
  // The start completes on the main queue; its failure only matters to the
  // sign-in, which starts capture again.
  capturer_.start(road->displayID(), [task](const CaptureStatus& status) { task->finish(status); });
  road->keepPrewarm(CapturePrewarm{viewerSession, task});
}

}  // namespace tessaly

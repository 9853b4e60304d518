#include "TessalyCore/HostController/SignInCompletion.h"

#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Security/SignInLog.h"

namespace tessaly {

std::shared_ptr<SignInCompletion> SignInCompletion::make(std::weak_ptr<HostController> host) {
  return std::make_shared<SignInCompletion>(std::move(host));
}

void SignInCompletion::install(SessionHooks& hooks) {
  std::weak_ptr<SignInCompletion> weak = weak_from_this();
  hooks.becameAuthenticated = [weak](const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->becameAuthenticated(viewerSession);
  };
}

void SignInCompletion::becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (!ViewerSession::live(viewerSession) || !v.peer || v.gate.value()) return;
  const SessionHooks& hooks = host->hooks();
  const std::shared_ptr<PeerSession> peer = v.peer;

  if (v.accepted)
    if (auto method = SignInLog::method(*v.accepted)) Log::info(SignInLog::signedIn(*method, v.viewerSource.place()));
  Log::info("viewer authenticated");
  host->mark("signin");
  if (v.accepted && v.accepted->device) host->pairing()->markUsed(v.accepted->device->id, host->tempKeeper().now());
  v.answerDeadline.cancel();
  v.signInDeadline.cancel();

  // In this order: a frame that finds the gate open finds the guest flag of
  // this viewer.
  v.restricted.setValue(v.accepted && v.accepted->isGuest);
  v.gate.setValue(true);
  v.controllerToken.setValue("admin");

  v.adminDrawsPointer.reset();
  v.adminSince = host->main().now();
  if (hooks.updatePointerInVideo) hooks.updatePointerInVideo();
  if (hooks.beginFeatures) hooks.beginFeatures(peer, !v.restricted.value());
  if (hooks.startLockWatch) hooks.startLockWatch();

  peer->setVideoEnabled(true);
  const std::shared_ptr<FrameSinks>& sinks = host->sinksHandle();
  sinks->add(peer);
  std::weak_ptr<FrameSinks> weakSinks = sinks;
  // The newest picture stays held for whoever is let in next: a watcher
  // joining a screen that stands still gets it at once.
  std::weak_ptr<HeldFrame> weakHeld = host->heldFrameHandle();
  host->capturer().setFrameHandler([weakSinks, weakHeld](const PixelBufferRef& picture, int64_t ns) {
    if (auto h = weakHeld.lock()) h->store(picture, ns);
    if (auto s = weakSinks.lock()) s->push(picture, ns);
  });
  if (auto held = host->heldFrame().latest()) sinks->push(held->buffer, held->ns);

  std::shared_ptr<CaptureStartTask> prewarm;
  if (auto& running = host->capturePrewarm(); running && running->viewerSession.lock() == ViewerSession::live(viewerSession)) prewarm = running->task;
  host->capturePrewarm().reset();

  v.soundOn.setValue(false);
  std::weak_ptr<ViewerSession> weakViewer = v.weak_from_this();
  std::weak_ptr<PeerSession> weakPeer = peer;
  host->capturer().setAudioHandler([weakViewer, weakPeer](const std::vector<uint8_t>& chunk) {
    {
      auto viewer = weakViewer.lock();
      if (!viewer || !viewer->soundOn.value() || !viewer->gate.value()) return;
    }
    auto p = weakPeer.lock();
    if (!p) return;
    p->sendAudio(std::span<const uint8_t>(chunk.data(), chunk.size()));
    // Should this be the last reference, the session closes on its own queue.
    PeerSession::release(std::move(p));
  });

  if (hooks.startCapture) hooks.startCapture(viewerSession, prewarm);
}

}  // namespace tessaly

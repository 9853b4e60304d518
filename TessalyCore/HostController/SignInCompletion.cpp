#include "TessalyCore/HostController/SignInCompletion.h"

#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Security/SignInLog.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/PeerSession.h"

namespace tessaly {

void SignInCompletion::becameAuthenticated(const std::weak_ptr<ViewerSession>& viewerSession) {
  const std::shared_ptr<ViewerSession> live = ViewerSession::live(viewerSession);
  if (!live || !live->peer || live->gate.value()) return;
  ViewerSession& v = *live;
  const std::shared_ptr<PeerSession> peer = v.peer;
  Executor& main = parts_.dispatcher.main();

  if (v.accepted)
    if (auto method = SignInLog::method(*v.accepted)) Log::info(SignInLog::signedIn(*method, v.viewerSource.place()));
  Log::info("viewer authenticated");
  v.mark("signin", main.now());
  if (v.accepted && v.accepted->device)
    parts_.pairing->markUsed(v.accepted->device->id, Date::now(parts_.dispatcher.wallClock()));
  v.answerDeadline.cancel();
  v.signInDeadline.cancel();

  // In this order: a frame that finds the gate open finds the guest flag of
  // this viewer.
  v.restricted.setValue(v.accepted && v.accepted->isGuest);
  v.gate.setValue(true);
  v.controllerToken.setValue(ControlHolder::primary());

  v.adminDrawsPointer.reset();
  v.adminSince = main.now();
  road_.updatePointerInVideo();
  road_.beginFeatures(peer, !v.restricted.value());
  road_.startLockWatch();

  peer->setVideoEnabled(true);
  const std::shared_ptr<FrameSinks>& sinks = parts_.sinks;
  sinks->add(peer);
  std::weak_ptr<FrameSinks> weakSinks = sinks;
  // The newest picture stays held for whoever is let in next: a watcher
  // joining a screen that stands still gets it at once.
  std::weak_ptr<HeldFrame> weakHeld = parts_.heldFrame;
  parts_.capturer->setFrameHandler([weakSinks, weakHeld](const PixelBufferRef& picture, int64_t ns) {
    if (auto h = weakHeld.lock()) h->store(picture, ns);
    if (auto s = weakSinks.lock()) s->push(picture, ns);
  });
  if (auto held = parts_.heldFrame->latest()) sinks->push(held->buffer, held->ns);

  std::shared_ptr<CaptureStartTask> prewarm;
  if (auto running = road_.takeCapturePrewarm(); running && running->viewerSession.lock() == live) prewarm = running->task;

  v.soundOn.setValue(false);
  // The sound runs on the audio thread: it reads the gate and whether this
  // session ended, never the session itself, which is only let go on main.
  std::shared_ptr<const InputGate> gate = v.inputGate;
  std::shared_ptr<const std::atomic<bool>> ended = v.endedFlag();
  std::weak_ptr<PeerSession> weakPeer = peer;
  parts_.capturer->setAudioHandler([gate, ended, weakPeer](const std::vector<uint8_t>& chunk) {
    if (ended->load() || !gate->soundOn.value() || !gate->signedIn.value()) return;
    auto p = weakPeer.lock();
    if (!p) return;
    p->sendAudio(std::span<const uint8_t>(chunk.data(), chunk.size()));
    // Should this be the last reference, the session closes on its own queue.
    PeerSession::release(std::move(p));
  });

  road_.startCapture(viewerSession, prewarm);
}

}  // namespace tessaly

#pragma once
// The state and the steps of a whole host that its tests, the end-to-end
// tests and the benchmarks reach on their own: where a test plays part of a
// session's road itself, or looks at what a session left behind
// (HostController names this class its friend). Main queue, like the host.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/HostController/HostController.h"

namespace tessaly {

class HostControllerInside {
 public:
  explicit HostControllerInside(HostController& host) : host_(host) {}

  // ---- long-lived objects ----
  Executor& main() { return host_.main(); }
  ChannelSet& channels() { return host_.channels_; }
  // The primary viewer's current session: the one taken on, or the blank
  // one between sessions.
  ViewerSession& viewer() { return *host_.viewer_; }
  const std::shared_ptr<ViewerSession>& viewerHandle() const { return host_.viewer_; }
  TempPasswordKeeper& tempKeeper() { return *host_.temp_; }
  std::map<std::string, std::shared_ptr<Watcher>>& watchers() { return host_.watchers_; }
  ScreenCapturer& capturer() { return host_.capturer(); }
  PointerTracker& pointerTracker() { return *host_.pointerTracker_; }
  FrameSinks& sinks() { return host_.sinks(); }
  HeldFrame& heldFrame() { return host_.picture_->heldFrame(); }
  // The prewarm capture start of the session that asked for it.
  std::optional<CapturePrewarm>& capturePrewarm() { return host_.picture_->prewarm(); }
  SessionFeatures& features() { return *host_.features_; }
  InputInjector& injector() { return *host_.injectorHandle(); }
  PointerFeed& pointerFeed() { return host_.pointerFeed_; }
  OverlayControl& overlays() { return *host_.overlays_; }
  std::optional<PairingWindow>& mutablePairingWindow() { return host_.pairingWindow_; }
  std::optional<WatchCode>& watchCode() { return host_.watchCode_; }
  std::vector<DisplayInfo>& displays() { return host_.displays_; }
  uint32_t displayID() const { return host_.displayID(); }
  void setDisplayID(uint32_t id) { host_.setDisplayID(id); }
  std::shared_ptr<Channel> firebaseChannel() const { return host_.firebaseChannel(); }
  bool pointerInVideo() const { return host_.pointerInVideo(); }

  // ---- steps of a session ----
  void setStatus(const HostStatus& status) { host_.setStatus(status); }
  void send(SignalMessage message) { host_.send(std::move(message)); }
  void endSession(const std::string& reason) { host_.endSession(reason); }
  void endWatcher(const std::shared_ptr<Watcher>& watcher, const std::string& reason, bool drop,
                  const std::optional<std::string>& notice) {
    host_.endWatcher(watcher, reason, drop, notice);
  }
  // Notes the first time of a step of the session's link, from its start.
  void mark(const std::string& step) { host_.viewer_->mark(step, host_.main().now()); }
  // Runs `work` on the main queue after `delay` while `session` is live.
  TaskHandle schedule(Duration delay, const std::weak_ptr<ViewerSession>& session, std::function<void()> work) {
    auto s = session.lock();
    return s ? s->schedule(delay, std::move(work)) : TaskHandle();
  }
  void setQualityMode(QualityMode mode) { host_.viewChoices_->setQualityMode(mode); }
  // The handlers the control router installs on the peer of `session`.
  ControlRouter::FrameHandler controlHandler(const std::weak_ptr<ViewerSession>& session) {
    return host_.router_->controlHandler(session);
  }
  ControlRouter::FrameHandler fileHandler(const std::weak_ptr<ViewerSession>& session) {
    return host_.router_->fileHandler(session);
  }
  // Starts capture once `session` signed in, taking over `prewarm` when given.
  void startCapture(const std::weak_ptr<ViewerSession>& session, const std::shared_ptr<CaptureStartTask>& prewarm) {
    host_.captureStart_->start(session, prewarm);
  }
  // Tests of the later steps of a session put their own start of a primary
  // viewer's session (a peer without an offer) in place of SessionStart's.
  void startSessionsWith(std::function<void(const std::optional<std::string>& session)> start) {
    host_.sessionStartForTests_ = std::move(start);
  }

 private:
  HostController& host_;
};

// inside(*host).viewer() and the like.
inline HostControllerInside inside(HostController& host) { return HostControllerInside(host); }

}  // namespace tessaly

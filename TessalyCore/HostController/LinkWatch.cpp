#include "TessalyCore/HostController/LinkWatch.h"

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/ViewerSession.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/IceKinds.h"

namespace tessaly {

LinkWatch::LinkWatch(Dispatcher& dispatcher, const ScreenCapturer& capturer, std::weak_ptr<Road> road)
    : dispatcher_(dispatcher), capturer_(capturer), road_(std::move(road)) {}

std::shared_ptr<LinkWatch::Road> LinkWatch::road(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto road = road_.lock();
  if (!road || !ViewerSession::live(viewerSession)) return nullptr;
  return road;
}

std::string LinkWatch::captureWord(const std::string& mode) {
  return mode.rfind(ScreenCapturer::modeStream, 0) == 0 ? "screencapturekit" : "older";
}

// ---- route ----

void LinkWatch::logLinkRoute(const std::weak_ptr<ViewerSession>& viewerSession, int attempt) {
  auto road = this->road(viewerSession);
  if (!road) return;
  auto peer = road->current().peer;
  if (!peer) return;
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  peer->linkSnapshot([weak, viewerSession, attempt](LinkLog::Snapshot snapshot) {
    if (auto self = weak.lock()) self->routeAnswered(viewerSession, attempt, snapshot);
  });
}

void LinkWatch::routeAnswered(const std::weak_ptr<ViewerSession>& viewerSession, int attempt, const LinkLog::Snapshot& snapshot) {
  auto road = this->road(viewerSession);
  if (!road || road->current().linkRouteLogged) return;
  if (auto pair = LinkLog::selectedPair(snapshot)) {
    if (auto line = LinkLog::routeLine(*pair)) {
      road->current().linkRouteLogged = true;
      Log::info(*line);
      logLinkAddresses();
      return;
    }
  }
  if (attempt >= routeRetries) return;
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  if (auto session = viewerSession.lock()) session->schedule(routeRetryDelay, [weak, viewerSession, attempt] {
    auto self = weak.lock();
    auto r = self ? self->road(viewerSession) : nullptr;
    if (!r || r->current().linkRouteLogged || !r->current().peer) return;
    self->logLinkRoute(viewerSession, attempt + 1);
  });
}

// ---- addresses ----

void LinkWatch::logLinkAddresses() {
  auto road = road_.lock();
  if (!road) return;
  ViewerSession& v = road->current();
  if (v.addrLogged) return;
  const auto lines = LinkLog::addressLines(v.addrLocal, v.addrRemote);
  if (lines.empty()) return;
  v.addrLogged = true;
  for (const auto& line : lines) Log::info(line);
}

// ---- statistics ----

void LinkWatch::statsTick(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto road = this->road(viewerSession);
  if (!road) return;
  auto peer = road->current().peer;
  if (!peer) return;
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  peer->linkSnapshot([weak, viewerSession](LinkLog::Snapshot snapshot) {
    if (auto self = weak.lock()) self->statsAnswered(viewerSession, snapshot);
  });
}

void LinkWatch::statsAnswered(const std::weak_ptr<ViewerSession>& viewerSession, const LinkLog::Snapshot& snapshot) {
  auto road = this->road(viewerSession);
  if (!road) return;
  ViewerSession& v = road->current();
  road->noteRunningUsage(SessionUsage::totals(snapshot));
  const double now = Date::now(dispatcher_.wallClock()).secondsSince1970;
  if (!v.linkRate) v.linkRate.emplace(now);
  const auto line = v.linkRate->line(snapshot, now, v.viewerStats, captureWord(capturer_.captureMode()));
  if (!line) return;
  if (line->warn)
    Log::warn(line->text);
  else
    Log::info(line->text);
}

// ---- failure ----

void LinkWatch::logLinkFailure(std::function<void()> done) {
  auto road = road_.lock();
  if (!road) {
    if (done) done();
    return;
  }
  logLinkAddresses();
  ViewerSession& v = road->current();
  const double seconds = v.secondsSinceLinkStart(dispatcher_.main().now());
  if (v.iceLocal.count("relay") || v.iceRemote.count("relay")) {
    if (done) done();
    return;
  }
  // Whichever comes first, the statistics or the wait's end, writes the
  // line and lets the connection go; the other finds it done.
  auto ran = std::make_shared<bool>(false);
  auto finish = [ran, seconds, local = v.iceLocal, remote = v.iceRemote,
                 done = std::move(done)](const std::optional<LinkLog::Snapshot>& snapshot) {
    if (*ran) return;
    *ran = true;
    const auto checks = snapshot ? LinkLog::checks(*snapshot) : std::nullopt;
    if (auto line = IceKinds::failureLine(seconds, local, remote, checks)) Log::warn(*line);
    if (done) done();
  };
  auto peer = v.peer;
  if (!peer) {
    finish(std::nullopt);
    return;
  }
  peer->linkSnapshot([finish](LinkLog::Snapshot snapshot) { finish(snapshot); });
  dispatcher_.main().postAfter(failureWait, [finish] { finish(std::nullopt); });
}

}  // namespace tessaly

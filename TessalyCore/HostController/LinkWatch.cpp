#include "TessalyCore/HostController/LinkWatch.h"

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/HostController/SessionUsage.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/WebRTC/IceKinds.h"

namespace tessaly {

std::shared_ptr<LinkWatch> LinkWatch::make(std::weak_ptr<HostController> host) {
  return std::make_shared<LinkWatch>(std::move(host));
}

void LinkWatch::install(SessionHooks& hooks) {
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  hooks.logLinkRoute = [weak](const std::weak_ptr<ViewerSession>& viewerSession, int attempt) {
    if (auto self = weak.lock()) self->logLinkRoute(viewerSession, attempt);
  };
  hooks.logLinkAddresses = [weak] {
    if (auto self = weak.lock()) self->logLinkAddresses();
  };
  hooks.linkStatsTick = [weak](const std::weak_ptr<ViewerSession>& viewerSession) {
    if (auto self = weak.lock()) self->statsTick(viewerSession);
  };
  hooks.logLinkFailure = [weak](std::function<void()> done) {
    if (auto self = weak.lock())
      self->logLinkFailure(std::move(done));
    else if (done)
      done();
  };
}

std::shared_ptr<HostController> LinkWatch::current(const std::weak_ptr<ViewerSession>& viewerSession) const {
  auto host = host_.lock();
  if (!host || !ViewerSession::live(viewerSession)) return nullptr;
  return host;
}

std::string LinkWatch::captureWord(const std::string& mode) {
  return mode.rfind(ScreenCapturer::modeStream, 0) == 0 ? "screencapturekit" : "older";
}

// ---- route ----

void LinkWatch::logLinkRoute(const std::weak_ptr<ViewerSession>& viewerSession, int attempt) {
  auto host = current(viewerSession);
  if (!host) return;
  auto peer = host->viewer().peer;
  if (!peer) return;
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  peer->linkSnapshot([weak, viewerSession, attempt](LinkLog::Snapshot snapshot) {
    if (auto self = weak.lock()) self->routeAnswered(viewerSession, attempt, snapshot);
  });
}

void LinkWatch::routeAnswered(const std::weak_ptr<ViewerSession>& viewerSession, int attempt, const LinkLog::Snapshot& snapshot) {
  auto host = current(viewerSession);
  if (!host || host->viewer().linkRouteLogged) return;
  if (auto pair = LinkLog::selectedPair(snapshot)) {
    if (auto line = LinkLog::routeLine(*pair)) {
      host->viewer().linkRouteLogged = true;
      Log::info(*line);
      logLinkAddresses();
      return;
    }
  }
  if (attempt >= routeRetries) return;
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  host->schedule(routeRetryDelay, viewerSession, [weak, viewerSession, attempt] {
    auto self = weak.lock();
    auto h = self ? self->current(viewerSession) : nullptr;
    if (!h || h->viewer().linkRouteLogged || !h->viewer().peer) return;
    self->logLinkRoute(viewerSession, attempt + 1);
  });
}

// ---- addresses ----

void LinkWatch::logLinkAddresses() {
  auto host = host_.lock();
  if (!host) return;
  ViewerSession& v = host->viewer();
  if (v.addrLogged) return;
  const auto lines = LinkLog::addressLines(v.addrLocal, v.addrRemote);
  if (lines.empty()) return;
  v.addrLogged = true;
  for (const auto& line : lines) Log::info(line);
}

// ---- statistics ----

void LinkWatch::statsTick(const std::weak_ptr<ViewerSession>& viewerSession) {
  auto host = current(viewerSession);
  if (!host) return;
  auto peer = host->viewer().peer;
  if (!peer) return;
  std::weak_ptr<LinkWatch> weak = weak_from_this();
  peer->linkSnapshot([weak, viewerSession](LinkLog::Snapshot snapshot) {
    if (auto self = weak.lock()) self->statsAnswered(viewerSession, snapshot);
  });
}

void LinkWatch::statsAnswered(const std::weak_ptr<ViewerSession>& viewerSession, const LinkLog::Snapshot& snapshot) {
  auto host = current(viewerSession);
  if (!host) return;
  ViewerSession& v = host->viewer();
  host->usageKeeper().noteRunning(SessionUsage::totals(snapshot));
  const double now = host->tempKeeper().now().secondsSince1970;
  if (!v.linkRate) v.linkRate.emplace(now);
  const auto line = v.linkRate->line(snapshot, now, v.viewerStats, captureWord(host->capturer().captureMode()));
  if (!line) return;
  if (line->warn)
    Log::warn(line->text);
  else
    Log::info(line->text);
}

// ---- failure ----

void LinkWatch::logLinkFailure(std::function<void()> done) {
  auto host = host_.lock();
  if (!host) {
    if (done) done();
    return;
  }
  logLinkAddresses();
  ViewerSession& v = host->viewer();
  const double seconds = v.secondsSinceLinkStart(host->main().now());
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
  host->main().postAfter(failureWait, [finish] { finish(std::nullopt); });
}

}  // namespace tessaly

#pragma once
// The "link: " lines of the primary viewer's session that need the peer's
// statistics: the route WebRTC chose (asked once the link is up, and again
// each second up to three times while no pair is selected yet), the public
// addresses of both ends (once a session), the statistics line of each
// 60-second tick (which also refreshes the session's running usage figure)
// and, when the connection fails before sign-in, why no route worked.
//
// Diagnostics never fail and never hold a session up: a missing peer, a
// snapshot without a selected pair or a builder with nothing to say writes
// no line; a failed connection is let go at most one second after the
// failure whether the statistics answered or not.
//
// Threads: main queue. The peer session answers its snapshots on its owner
// queue, the main queue; every answer is checked against the
// session it was asked for.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/HostController/SessionUsage.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

class ViewerSession;

class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
 public:
  // The route is asked for at most this many times after the first.
  static constexpr int routeRetries = 3;
  static constexpr Duration routeRetryDelay = std::chrono::seconds(1);
  // How long a failed connection waits for its statistics.
  static constexpr Duration failureWait = std::chrono::seconds(1);

  // What the link lines ask of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // The session's running usage figure, from a statistics tick.
    virtual void noteRunningUsage(const std::optional<SessionUsage::Totals>& totals) = 0;
  };

  // `capturer` outlives the watch.
  LinkWatch(Dispatcher& dispatcher, const ScreenCapturer& capturer, std::weak_ptr<Road> road);

  // Asks the peer for the route of `viewerSession`; `attempt` counts
  // from 0.
  void logLinkRoute(const std::weak_ptr<ViewerSession>& viewerSession, int attempt);
  // The address lines of the session, once; nothing is marked while
  // neither end has a public address.
  void logLinkAddresses();
  // One tick of the statistics line of `viewerSession`.
  void statsTick(const std::weak_ptr<ViewerSession>& viewerSession);
  // Writes why no route worked (unless a relay was offered), then calls
  // `done` once.
  void logLinkFailure(std::function<void()> done);

  // The capture word of the statistics line for a capture mode text.
  static std::string captureWord(const std::string& mode);

 private:
  void routeAnswered(const std::weak_ptr<ViewerSession>& viewerSession, int attempt, const LinkLog::Snapshot& snapshot);
  void statsAnswered(const std::weak_ptr<ViewerSession>& viewerSession, const LinkLog::Snapshot& snapshot);
  // The road while `viewerSession` is live; else null.
  std::shared_ptr<Road> road(const std::weak_ptr<ViewerSession>& viewerSession) const;

  Dispatcher& dispatcher_;
  const ScreenCapturer& capturer_;
  const std::weak_ptr<Road> road_;
};

}  // namespace tessaly

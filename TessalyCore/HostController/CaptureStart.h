#pragma once
// Screen capture once a primary viewer is signed in, and when it is no
// longer watched.
//
// The capture-start task of a sign-in takes over the prewarm start of its
// session when there is one (a failed prewarm is started once more; only
// that second failure counts) or starts capture of the shown display. Once
// capture runs it logs the link steps, reads the facts of "hello", sends
// "hello", starts pointer tracking and the bandwidth watch, sends the roster
// and reports `active`. When capture cannot start, the viewer is told
// "capture-failed" and dropped, the session ends and the status shows the
// reason. A result that comes after the session ended (the session gone or ended)
// changes nothing.
//
// stopCaptureIfNobodyWatches() stops capture when neither the primary
// viewer nor a signed-in watcher is left; while a prewarm start of an ended
// session is still under way it waits for it, and leaves capture running
// when a new viewer has started a prewarm of its own by then.
//
// Threads: main queue. Capture starts and stops go to the capturer's control
// queue in the order asked and report back on the main queue.

#include <cstdint>
#include <memory>
#include <string>

#include "TessalyCore/HostController/CaptureStartTask.h"
#include "TessalyCore/HostController/HelloRoster.h"
#include "TessalyCore/Platform/CaptureError.h"

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class CaptureStart : public std::enable_shared_from_this<CaptureStart> {
 public:
  static constexpr const char* problemPrefix = "Could not start screen capture: ";

  static std::shared_ptr<CaptureStart> make(std::weak_ptr<HostController> host);
  explicit CaptureStart(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the startCapture and stopCaptureIfNobodyWatches slots.
  void install(SessionHooks& hooks);

  // The capture-start task of the sign-in of `viewerSession`, with
  // that session's prewarm start (or none).
  void start(const std::weak_ptr<ViewerSession>& viewerSession, std::shared_ptr<CaptureStartTask> prewarm);
  void stopCaptureIfNobodyWatches();
  // Hands keyboard and mouse to "admin" (the primary viewer) or to a
  // watcher's session; whatever was held is let go first.
  void changeController(const std::string& token);

 private:
  void startFresh(const std::weak_ptr<ViewerSession>& viewerSession);
  void started(const std::weak_ptr<ViewerSession>& viewerSession, const CaptureStatus& status);
  void running(const std::weak_ptr<ViewerSession>& viewerSession, const HelloRoster::Facts& facts);
  // Whether anyone still watches: the primary viewer or a signed-in watcher.
  bool watched(HostController& host) const;
  std::shared_ptr<HostController> current(const std::weak_ptr<ViewerSession>& viewerSession) const;

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly

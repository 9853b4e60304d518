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
#include <functional>
#include <memory>
#include <string>

#include "TessalyCore/Capture/PointerTracker.h"
#include "TessalyCore/HostController/CaptureStartTask.h"
#include "TessalyCore/HostController/HelloRoster.h"
#include "TessalyCore/HostController/HostStatus.h"
#include "TessalyCore/HostController/InputGate.h"
#include "TessalyCore/HostController/PictureRoute.h"
#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class CaptureStart : public std::enable_shared_from_this<CaptureStart> {
 public:
  static constexpr const char* problemPrefix = "Could not start screen capture: ";

  // What the capture start asks of the host and of the other steps.
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // Whether a watcher is signed in.
    virtual bool watcherSignedIn() const = 0;
    // The display shown to the primary viewer (0: all screens).
    virtual uint32_t displayID() const = 0;
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    virtual void setStatus(const HostStatus& status) = 0;
    // Lets go of every key and button held by remote input.
    virtual void releaseInput() = 0;
    virtual void readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession,
                           std::function<void(const HelloRoster::Facts&)> done) = 0;
    virtual void sendHello(const HelloRoster::Facts& facts) = 0;
    virtual void startBandwidthWatch() = 0;
    virtual void broadcastRoster() = 0;
  };

  static std::shared_ptr<CaptureStart> make(Executor& main, PictureRoute& picture, PointerTracker& pointer,
                                            std::weak_ptr<Road> road);
  CaptureStart(Executor& main, PictureRoute& picture, PointerTracker& pointer, std::weak_ptr<Road> road)
      : main_(main), picture_(picture), pointer_(pointer), road_(std::move(road)) {}

  // The capture-start task of the sign-in of `viewerSession`, with
  // that session's prewarm start (or none).
  void start(const std::weak_ptr<ViewerSession>& viewerSession, std::shared_ptr<CaptureStartTask> prewarm);
  void stopCaptureIfNobodyWatches();
  // Hands keyboard and mouse to the primary viewer or to a watcher. The
  // new holder is stored before whatever was held is let go: input of the
  // old holder still queued for the desktop then finds it gone.
  void changeController(const ControlHolder& holder);

 private:
  void startFresh(const std::weak_ptr<ViewerSession>& viewerSession);
  void started(const std::weak_ptr<ViewerSession>& viewerSession, const CaptureStatus& status);
  void running(const std::weak_ptr<ViewerSession>& viewerSession, const HelloRoster::Facts& facts);
  // Whether anyone still watches: the primary viewer or a signed-in watcher.
  static bool watched(Road& road);
  // The road while `viewerSession` is live; else null.
  std::shared_ptr<Road> current(const std::weak_ptr<ViewerSession>& viewerSession) const;

  Executor& main_;
  PictureRoute& picture_;
  PointerTracker& pointer_;
  std::weak_ptr<Road> road_;
};

}  // namespace tessaly

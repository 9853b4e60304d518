#pragma once
// What the host tells its signed-in viewers about itself and about each
// other: "hello" (capabilities, displays, lock state, role, control) with
// "capture" and "pointer-video" to the primary viewer once its capture
// runs, and the "roster" of signed-in viewers to every one of them.
//
// The two facts of "hello" that wait on the system, whether the screen is
// locked (logind) and, for a viewer who is not a guest, whether the print
// system lists a printer (`lpstat`, killed after 5 s), are read first with
// readFacts() on the global queue; sendHello() then sends from the main
// queue.
//
// Threads: main queue, except the reading of the facts.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Features/PrintService.h"
#include "TessalyCore/HostController/HostPlatform.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Security/WatchCode.h"

namespace tessaly {

class ViewerSession;

class HelloRoster : public std::enable_shared_from_this<HelloRoster> {
 public:
  // What "hello" says that the host must ask the system for.
  struct Facts {
    bool locked = false;
    bool printerListed = false;
  };

  // What "hello" and the roster ask of the host and of the other steps.
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // The signed-in watchers.
    virtual std::vector<std::shared_ptr<Watcher>> signedInWatchers() const = 0;
    // The displays listed last, and the one shown (0: all screens).
    virtual std::vector<DisplayInfo>& displays() = 0;
    virtual uint32_t displayID() const = 0;
    virtual bool isUnlockAllowed() const = 0;
    // The pointer is painted into the pictures now.
    virtual bool pointerInVideo() const = 0;
    // The watch code open to further viewers, if any.
    virtual std::optional<WatchCode>& watchCode() = 0;
    // Gives each signed-in watcher the video quality the viewer count allows.
    virtual void refreshQuality() = 0;
    // Tells the owner that the viewers changed.
    virtual void viewersChanged() = 0;
  };

  // `platform` (its dispatcher, capture, login session and input trust)
  // and `capturer` are the host's and outlive this object.
  static std::shared_ptr<HelloRoster> make(const HostPlatform& platform, std::shared_ptr<const PrintService> print,
                                           const ScreenCapturer& capturer, int maxViewers, std::weak_ptr<Road> road);
  HelloRoster(const HostPlatform& platform, std::shared_ptr<const PrintService> print, const ScreenCapturer& capturer,
              int maxViewers, std::weak_ptr<Road> road)
      : platform_(platform),
        print_(std::move(print)),
        capturer_(capturer),
        maxViewers_(maxViewers),
        road_(std::move(road)) {}

  // Reads the facts on the global queue (the printers only when `guest` is
  // false) and hands them to `done` on the main queue while `viewerSession` is
  // current; otherwise `done` is dropped.
  void readFacts(bool guest, const std::weak_ptr<ViewerSession>& viewerSession, std::function<void(const Facts&)> done);
  // Sends the primary viewer "hello", "capture" and "pointer-video";
  // nothing without a peer.
  void sendHello(const Facts& facts);
  // Sends every signed-in viewer the roster (the primary viewer's with the
  // open watch invitation) and tells onViewersChanged.
  void broadcastRoster();

 private:
  const HostPlatform& platform_;
  const std::shared_ptr<const PrintService> print_;
  const ScreenCapturer& capturer_;
  const int maxViewers_;
  std::weak_ptr<Road> road_;
};

}  // namespace tessaly

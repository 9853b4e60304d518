#pragma once
// Fits what the host sends to the primary viewer's link and to the number
// of viewers: every 2 seconds while the viewer is signed in, the link's
// available outgoing bitrate goes to the slow-link detector; the desktop
// picture is left out of every capture in "fast", and in "auto" while the
// link is slow; the viewer is told the quality state ("quality-info"); and
// with more than four viewers signed in, only a watcher that holds control
// keeps full video quality.
//
// On X11 the capturers cannot leave the desktop picture out (it is the root
// window's background); they keep the choice, and the decision, the
// "quality-info" message and the log lines are the same as where they can.
//
// Threads: main queue. The bitrate answer comes on the peer session's owner
// queue, the main queue; it counts only while that peer is still the
// primary one and the viewer is still signed in. The wallpaper choice goes
// to the capturers in decision order: each stores it at once and applies
// it on the capture control queue in the order asked.

#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/LowLinkDetector.h"
#include "TessalyCore/HostController/PictureRoute.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class PeerSession;
class ViewerSession;

class QualityWatch : public std::enable_shared_from_this<QualityWatch> {
 public:
  static constexpr Duration interval = std::chrono::seconds(2);
  // Up to this many signed-in viewers every watcher gets full quality.
  static constexpr int fullQualityViewers = 4;
  // The source height when the shown display is not listed.
  static constexpr int defaultSourceHeight = 720;

  // What the watch asks of the host.
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // The signed-in watchers.
    virtual std::vector<std::shared_ptr<Watcher>> signedInWatchers() const = 0;
    // The signed-in watchers, plus the primary viewer while it is signed in.
    virtual int viewerCount() const = 0;
    // The displays listed last, and the one shown (0: all screens).
    virtual std::vector<DisplayInfo>& displays() = 0;
    virtual uint32_t displayID() const = 0;
  };

  // `picture` is the host's and outlives this object.
  static std::shared_ptr<QualityWatch> make(Executor& main, std::shared_ptr<CapturePlatform> capture,
                                            PictureRoute& picture, std::weak_ptr<Road> road);
  QualityWatch(Executor& main, std::shared_ptr<CapturePlatform> capture, PictureRoute& picture,
               std::weak_ptr<Road> road)
      : main_(main), capture_(std::move(capture)), picture_(picture), road_(std::move(road)) {}

  // (Re)starts the 2-second watch with a fast link.
  void startBandwidthWatch();
  // Stops the watch; the link reads fast again, the mode is auto, and the
  // wallpaper follows.
  void stopBandwidthWatch();
  // Applies the wallpaper rule when its answer changed.
  void updateWallpaper();
  // Tells the primary viewer the mode, the slow flag and the wallpaper.
  void sendQualityInfo();
  // Gives each signed-in watcher the video quality the viewer count allows.
  void refreshQuality();

  bool linkIsSlow() const { return lowLink_.isSlow; }
  bool wallpaperOut() const { return wallpaperOut_; }

 private:
  void tick();
  void sampled(const std::weak_ptr<PeerSession>& asked, std::optional<double> bitsPerSecond);

  Executor& main_;
  const std::shared_ptr<CapturePlatform> capture_;
  PictureRoute& picture_;
  std::weak_ptr<Road> road_;
  LowLinkDetector lowLink_;
  bool wallpaperOut_ = false;
  TaskHandle timer_;
};

}  // namespace tessaly

#pragma once
// The signed-in primary viewer's choices of what it sees and where its
// input goes: the display on the main track ("display"), the displays on the
// extra tracks ("screens"), the screen that takes its input ("focus") and
// the quality mode ("quality").
//
// A display switch lists the displays again, restarts capture on the new
// one (on failure: back on the previous one, everybody told) and answers
// "display" to every signed-in viewer. One switch runs at a time: requests
// that come meanwhile collapse into the last one, which is served when the
// running switch ends. The extra screens are assigned by ExtraScreens and
// answered with "screens"; a slot that ExtraScreens frees by itself (its
// capture died) is answered with a fresh "screens" too.
//
// Threads: main queue. Display listings run on the global queue; capture
// starts on the capturer's control queue; each reports back to the main
// queue. A continuation of an ended session (the session gone or ended) does
// nothing at all: in particular it leaves `switchingDisplay`, which belongs
// to the next session by then, alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/PointerTracker.h"
#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/HostController/PictureRoute.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Protocol/DisplayInfo.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;
class PeerSession;

class ViewChoices : public std::enable_shared_from_this<ViewChoices> {
 public:
  using Slots = std::vector<std::optional<DisplayID>>;

  // What the viewer's choices ask of the host and of the other steps.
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
    virtual void setDisplayID(uint32_t id) = 0;
    // Lets go of every key and button held by remote input.
    virtual void releaseInput() = 0;
    // Ends the whiteboard (a display switch does).
    virtual void stopWhiteboard() = 0;
    // The quality rule's wallpaper and its report, after a mode change.
    virtual void updateWallpaper() = 0;
    virtual void sendQualityInfo() = 0;
  };

  // Made listening to the extra screens' own slot changes. `picture` and
  // `pointer` are the host's and outlive this object.
  static std::shared_ptr<ViewChoices> make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> capture,
                                           PictureRoute& picture, PointerTracker& pointer, std::weak_ptr<Road> road);
  ViewChoices(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> capture, PictureRoute& picture,
              PointerTracker& pointer, std::weak_ptr<Road> road)
      : dispatcher_(dispatcher),
        capture_(std::move(capture)),
        picture_(picture),
        pointer_(pointer),
        road_(std::move(road)) {}

  // Shows display `id` (0: all screens) on the main track.
  void switchDisplay(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& viewerSession);
  // Shows `ids` on the extra tracks, in track order.
  void setExtraScreens(const std::vector<uint32_t>& ids, const std::weak_ptr<ViewerSession>& viewerSession);
  // Sends input to extra screen `id`; to the main track's display when no
  // extra track shows it (or for none, or an id out of range).
  void focusScreen(std::optional<int64_t> id);
  void setQualityMode(QualityMode mode);

 private:
  using Listing = CaptureResult<std::vector<DisplayInfo>>;

  // Lists the displays on the global queue; `done` runs on the main queue
  // while this object exists.
  void listDisplays(std::function<void(const Listing&)> done);
  void switchTask(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t target);
  void listedForSwitch(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t target, uint32_t previous, const Listing& listing);
  void restore(const std::weak_ptr<ViewerSession>& viewerSession, uint32_t previous);
  void afterSwitch(const std::weak_ptr<ViewerSession>& viewerSession);
  void finishSwitch(const std::weak_ptr<ViewerSession>& viewerSession);
  // Sends "screens" for `slots` of `peer` and lets go of an input screen
  // that is no longer shown.
  void slotsShown(const std::shared_ptr<PeerSession>& peer, const Slots& slots);
  // Answers the extra screens' own slot changes to the signed-in viewer.
  void watchSlots();
  // The road while `viewerSession` is live; else null.
  std::shared_ptr<Road> current(const std::weak_ptr<ViewerSession>& viewerSession) const;

  Dispatcher& dispatcher_;
  const std::shared_ptr<CapturePlatform> capture_;
  PictureRoute& picture_;
  PointerTracker& pointer_;
  std::weak_ptr<Road> road_;
};

}  // namespace tessaly

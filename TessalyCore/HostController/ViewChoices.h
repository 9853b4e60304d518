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

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/Platform/CaptureError.h"
#include "TessalyCore/Protocol/DisplayInfo.h"

namespace tessaly {

class ViewerSession;

class HostController;
class PeerSession;
struct SessionHooks;

class ViewChoices : public std::enable_shared_from_this<ViewChoices> {
 public:
  using Slots = std::vector<std::optional<DisplayID>>;

  static std::shared_ptr<ViewChoices> make(std::weak_ptr<HostController> host);
  explicit ViewChoices(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the switchDisplay, setExtraScreens, focusScreen and setQualityMode
  // slots, and answers the extra screens' own slot changes.
  void install(SessionHooks& hooks);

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
  std::shared_ptr<HostController> current(const std::weak_ptr<ViewerSession>& viewerSession) const;

  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly

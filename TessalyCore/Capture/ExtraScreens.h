#pragma once
// The extra screens of the primary viewer: one capturer per occupied extra
// video track of its session, each sending its pictures straight to that
// track.
//
// Every operation is a step of one chain, the capture control queue: steps
// run one at a time, in the order of the calls, each to its end (with the
// capture starts and stops it makes) before the next begins. The queue may be
// the one the main picture's capturer runs on, so that all capture control is
// one chain. Entry points are called on the main queue and return at once;
// `done` callbacks and the slot-change callback run on the main queue.
//
// A capture that dies while its slot is in use frees the slot: its track is
// disabled (so it does not repeat a frozen picture for ever) and
// onSlotsChanged tells the owner, which sends the viewer a new "screens"
// message. The next assignment retries the display like any empty slot.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/CaptureSettings.h"
#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerPeer;
class ScreenCapturer;

class ExtraScreens : public std::enable_shared_from_this<ExtraScreens> {
 public:
  using Slots = std::vector<std::optional<DisplayID>>;
  using Done = std::function<void(const Slots&)>;

  // Extra pictures are at most this long on their long edge.
  static constexpr int longEdgeLimit = 2560;

  // `control`: the serial queue the steps run on (null: a new one of its own).
  static std::shared_ptr<ExtraScreens> make(Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
                                            std::shared_ptr<Executor> control = nullptr);
  ~ExtraScreens();
  ExtraScreens(const ExtraScreens&) = delete;
  ExtraScreens& operator=(const ExtraScreens&) = delete;

  // Shows `wanted` on `peer`'s extra tracks (see ScreenSlots::assign): only
  // the slots whose display changes are stopped and started; `done` gets
  // the new slots. A session with another number of tracks, or another
  // session, starts from empty slots (the old session's tracks are left
  // alone).
  void apply(std::vector<DisplayID> wanted, DisplayID primary, std::set<DisplayID> available,
             std::shared_ptr<ViewerPeer> peer, Done done);
  // Whether extra pictures draw the pointer, for the running and later captures.
  void setShowsCursor(bool shows);
  // Whether extra pictures leave the desktop picture out.
  void setHidesWallpaper(bool hides);
  // Gives excluded() to every running capture; `done` runs on the main
  // queue once that step has finished.
  void refreshExclusions(std::function<void()> done);
  // Stops every capture, disables the extra tracks of `peer` (when given)
  // and empties the slots.
  void stop(std::shared_ptr<ViewerPeer> peer);

  // Windows left out of every extra picture (applied by refreshExclusions()).
  std::vector<uint32_t> excluded() const;
  void setExcluded(std::vector<uint32_t> windowIDs);
  // The slots as of the end of the last step, for readers on any thread.
  Slots shownCopy() const;

  // Called on the main queue with the new slots after a capture died and
  // its slot was freed. Set before the first apply().
  void setOnSlotsChanged(Done handler);

 private:
  struct Token {};

 public:
  ExtraScreens(Token, Dispatcher& dispatcher, std::shared_ptr<CapturePlatform> platform,
               std::shared_ptr<Executor> control);

 private:
  // Appends a step to the chain.
  void enqueue(std::function<void(ExtraScreens&)> body);
  void assignStep(const std::vector<DisplayID>& wanted, DisplayID primary, const std::set<DisplayID>& available,
                  const std::shared_ptr<ViewerPeer>& peer, const Done& done);
  std::shared_ptr<ScreenCapturer> startCapture(int slot, DisplayID display, const std::shared_ptr<ViewerPeer>& peer);
  void stopAllCaptures();
  void slotLost(int slot, const std::shared_ptr<ScreenCapturer>& capturer);
  void publish();
  // What every extra capture is given: the pointer and wallpaper choices
  // and the windows left out as of now.
  CaptureSettings handedDown() const;

  Dispatcher& dispatcher_;
  std::shared_ptr<CapturePlatform> platform_;

  // Touched only by the steps, one at a time.
  Slots shown_;
  std::vector<std::shared_ptr<ScreenCapturer>> captures_;
  std::weak_ptr<ViewerPeer> peer_;  // the session the slots were assigned for
  CaptureSettings settings_;           // the pointer and wallpaper choices

  std::shared_ptr<Executor> chain_;

  mutable std::mutex lock_;  // the next three
  std::vector<uint32_t> excluded_;
  Slots shownCopy_;
  Done onSlotsChanged_;
};

}  // namespace tessaly

#pragma once
// Whether capture paints the pointer into the pictures, or leaves it out
// because every signed-in viewer draws it itself.
//
// A viewer that has not said how it draws the pointer counts as drawing it
// for its first 2 seconds after sign-in and as wanting it painted from then
// on (PointerPolicy); a re-check is armed for the moment that changes. With
// nobody signed in the pointer is painted. Each change of the decision goes
// to the main capturer and the extra screens on the capture control queue,
// in the order decided, and to every pointer peer as "pointer-video".
//
// Threads: main queue. The re-check holds this object weakly.

#include <memory>
#include <vector>

#include "TessalyCore/HostController/PictureRoute.h"
#include "TessalyCore/HostController/Watcher.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class PeerSession;
class ViewerSession;

class PointerInVideo : public std::enable_shared_from_this<PointerInVideo> {
 public:
  // The re-check comes this long after an undecided viewer's grace time.
  static constexpr Duration recheckMargin = std::chrono::milliseconds(50);

  // What the decision asks of the host.
  class Road {
   public:
    virtual ~Road() = default;
    // The primary viewer's current session.
    virtual ViewerSession& current() = 0;
    // The signed-in watchers.
    virtual std::vector<std::shared_ptr<Watcher>> signedInWatchers() const = 0;
    // The primary peer while signed in, then every signed-in watcher's peer.
    virtual std::vector<std::shared_ptr<PeerSession>> pointerPeers() const = 0;
  };

  // `picture` is the host's and outlives this object.
  static std::shared_ptr<PointerInVideo> make(Executor& main, PictureRoute& picture, std::weak_ptr<Road> road);
  PointerInVideo(Executor& main, PictureRoute& picture, std::weak_ptr<Road> road)
      : main_(main), picture_(picture), road_(std::move(road)) {}
  ~PointerInVideo() { recheck_.cancel(); }

  // Decides again from the signed-in viewers' choices.
  void update();
  // The pointer is painted into the pictures now.
  bool inVideo() const { return inVideo_; }

 private:
  Executor& main_;
  PictureRoute& picture_;
  std::weak_ptr<Road> road_;
  bool inVideo_ = true;
  TaskHandle recheck_;
};

}  // namespace tessaly

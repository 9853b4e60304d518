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
// Threads: main queue. The re-check holds the controller weakly.

#include <memory>

#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class HostController;
struct SessionHooks;

class PointerInVideo : public std::enable_shared_from_this<PointerInVideo> {
 public:
  // The re-check comes this long after an undecided viewer's grace time.
  static constexpr Duration recheckMargin = std::chrono::milliseconds(50);

  static std::shared_ptr<PointerInVideo> make(std::weak_ptr<HostController> host);
  explicit PointerInVideo(std::weak_ptr<HostController> host) : host_(std::move(host)) {}
  ~PointerInVideo() { recheck_.cancel(); }

  // Fills the updatePointerInVideo slot.
  void install(SessionHooks& hooks);

  // Decides again from the signed-in viewers' choices.
  void update();
  // The pointer is painted into the pictures now.
  bool inVideo() const { return inVideo_; }

 private:
  std::weak_ptr<HostController> host_;
  bool inVideo_ = true;
  TaskHandle recheck_;
};

}  // namespace tessaly

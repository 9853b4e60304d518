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

namespace tessaly {

class ViewerSession;

class HostController;
struct SessionHooks;

class HelloRoster : public std::enable_shared_from_this<HelloRoster> {
 public:
  // What "hello" says that the host must ask the system for.
  struct Facts {
    bool locked = false;
    bool printerListed = false;
  };

  static std::shared_ptr<HelloRoster> make(std::weak_ptr<HostController> host);
  explicit HelloRoster(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the broadcastRoster slot.
  void install(SessionHooks& hooks);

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
  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly

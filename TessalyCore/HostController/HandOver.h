#pragma once
// Control among the viewers of a mac-mode session, as the person in charge
// (the primary viewer) decides it: "ctl-grant" hands control to a signed-in
// watcher, "ctl-revoke" takes it back, "ctl-deny" refuses a watcher's
// request ("ctl-denied" to it; control stays where it is), "ctl-kick"
// removes a watcher (also one still signing in), and "ctl-invite" switches
// the watch code on or off. A code that is usable is kept for its hour; one
// that expired or was switched off after wrong proofs is replaced at the
// next "on". Each change of control releases what the old holder held down
// first and re-sends the roster; a request that changes nothing sends
// nothing. Refused requests (unknown or absent ids, a watcher not signed
// in, a watch code before the primary viewer is signed in) are dropped
// silently.
//
// Threads: main queue; the control router hands the commands on after
// comparing the viewer's session.

#include <memory>
#include <optional>
#include <string>

namespace tessaly {

class HostController;
struct SessionHooks;

class HandOver : public std::enable_shared_from_this<HandOver> {
 public:
  static std::shared_ptr<HandOver> make(std::weak_ptr<HostController> host);
  explicit HandOver(std::weak_ptr<HostController> host) : host_(std::move(host)) {}

  // Fills the grant, revoke, deny, kick and invite slots.
  void install(SessionHooks& hooks);

  void grant(const std::optional<std::string>& id);
  void revoke();
  void deny(const std::optional<std::string>& id);
  void kick(const std::optional<std::string>& who);
  void invite(bool on);

 private:
  std::weak_ptr<HostController> host_;
};

}  // namespace tessaly

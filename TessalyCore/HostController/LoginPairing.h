#pragma once
// What a viewer does on the "control" channel after the handshake and
// before it is let in: a paired device or the owner logs in with the
// computer's access password while one is required; a viewer that proved a
// pairing code pairs, which stores a new paired device. Either leads
// straight to sign-in, without asking the person at the computer.
//
// Wrong passwords: 3 per session ("login-failed" with 2, then 1 attempts
// left; the third ends the session); across sessions the host's login
// throttle locks every login for 30 s from the fifth wrong password in a
// row, doubling up to 900 s, and only a right password resets it. One
// password check runs at a time for the whole host: a "login" that comes
// while one is being checked is dropped, also when it comes in a later
// session than the check (a viewer that leaves and joins again would
// otherwise start as many hashes at once as it likes).
//
// Main queue; the password check (PBKDF2) runs on the blocking queue and
// reads only the pairing store. Every step carries the viewer's session
// and does nothing once that session ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Security/Handshake.h"
#include "TessalyCore/Security/LoginThrottle.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Security/PairingWindow.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class LoginPairing : public std::enable_shared_from_this<LoginPairing> {
 public:
  static constexpr int attemptsPerSession = 3;

  // What login and pairing ask of the rest of the host (main queue).
  class Road {
   public:
    virtual ~Road() = default;
    // To the primary viewer through its channel, with its session id.
    virtual void send(SignalMessage message) = 0;
    virtual void endSession(const std::string& reason) = 0;
    // Lets the viewer of `viewerSession` in.
    virtual void letIn(const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    // Whether an accepted viewer must still send the access password.
    virtual bool needsLogin(const Handshake::Accepted& accepted) const = 0;
    // The pairing window, while one is kept.
    virtual const std::optional<PairingWindow>& pairingWindow() const = 0;
    // Closes the pairing window: a device paired through it.
    virtual void closePairing() = 0;
    // Tells the owner that a device paired under `name`.
    virtual void paired(const std::string& name) = 0;
  };

  // `throttle` counts wrong passwords across sessions; its owner outlives
  // this step.
  static std::shared_ptr<LoginPairing> make(Dispatcher& dispatcher, std::shared_ptr<PairingStore> pairing,
                                            LoginThrottle& throttle, std::weak_ptr<Road> road);
  LoginPairing(Dispatcher& dispatcher, std::shared_ptr<PairingStore> pairing, LoginThrottle& throttle,
               std::weak_ptr<Road> road)
      : dispatcher_(dispatcher), pairing_(std::move(pairing)), throttle_(throttle), road_(std::move(road)) {}

  void handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession);
  // A wrong password of `viewerSession` (the check's outcome).
  void loginWrong(const std::weak_ptr<ViewerSession>& viewerSession);
  // `name` may be empty.
  void handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  void checked(const std::weak_ptr<ViewerSession>& viewerSession, bool right);
  // "notice" with `code`, "drop-viewer", the end of the session.
  void refuse(const char* code, const std::string& reason);
  Date now() const;

  Dispatcher& dispatcher_;  // outlives every host
  const std::shared_ptr<PairingStore> pairing_;
  LoginThrottle& throttle_;
  std::weak_ptr<Road> road_;
  // A password check is running; cleared when it returns, not by the end
  // of the session that asked for it.
  bool loginInFlight_ = false;
};

}  // namespace tessaly

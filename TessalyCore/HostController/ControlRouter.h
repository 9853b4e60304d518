#pragma once
// The primary viewer's way into the host once its peer connection is up:
// the handlers of its "control", "pointer" and "file" data channels.
//
// The router decides three things. Before sign-in only "login" (with a
// password) and "pair" pass. A guest may not use "power", "unlock",
// "blackscreen" or "ctl-invite" (a watch code would let further viewers in
// for an hour on the strength of one temporary password), nor any session
// feature but "chat"; nor the "file" channel. Input reaches the desktop only
// while it allows synthetic input (asked for every event) and the primary
// viewer holds control, on "control" and on "pointer" alike.
//
// Threads (see ThreadMap.h): the handlers run on the thread that received
// the frame, possibly concurrently with the main queue. There they read
// only the viewer's InputGate (signed in, restricted, controllerToken,
// soundOn) and whether their session ended, write only soundOn ("audio"),
// decode, and hand input straight to the injector's own queue, which asks
// the gate again just before the event runs, in order with the release of
// what is held. Every other command goes to the main queue
// in arrival order, tagged with the viewer's session, and does nothing
// there once that session ended. command() runs on the main queue, and so
// does every call through the roads below; the handlers only ask whether
// the host is still there (Roads::input expired) where the frames arrive.
// Nothing the router drops is answered: undecodable frames, frames of a
// session that ended (its peer may stay open a while after), commands
// before sign-in or forbidden to a guest, input without permission or
// control.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Capture/QualityProfile.h"
#include "TessalyCore/HostController/InputGate.h"
#include "TessalyCore/Input/InputInjector.h"
#include "TessalyCore/Protocol/ControlMessage.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ViewerSession;

class ControlRouter : public std::enable_shared_from_this<ControlRouter> {
 public:
  using FrameHandler = std::function<void(const std::string& bytes)>;

  // Where input goes: asked on the main queue when the handlers are made.
  class Input {
   public:
    virtual ~Input() = default;
    // The injector, built on first use.
    virtual std::shared_ptr<InputInjector> inputInjector() = 0;
    // Whether the desktop allows synthetic input now (none: never).
    virtual std::function<bool()> inputTrusted() = 0;
  };
  // Before sign-in. Each checks that `viewerSession` is still live itself.
  class SignIn {
   public:
    virtual ~SignIn() = default;
    virtual void handleLogin(const std::string& password, const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    virtual void handlePair(const std::string& name, const std::weak_ptr<ViewerSession>& viewerSession) = 0;
  };
  // What the viewer sees: the display, extra screens, input focus,
  // quality, and whether the pointer is painted into the pictures.
  class Screens {
   public:
    virtual ~Screens() = default;
    virtual void switchDisplay(std::optional<int64_t> id, const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    virtual void setExtraScreens(const std::vector<uint32_t>& ids,
                                 const std::weak_ptr<ViewerSession>& viewerSession) = 0;
    virtual void focusScreen(std::optional<int64_t> id) = 0;
    virtual void setQualityMode(QualityMode mode) = 0;
    virtual void updatePointerInVideo() = 0;
  };
  // The drawing overlay and the black screen.
  class Overlays {
   public:
    virtual ~Overlays() = default;
    // The display shown to the primary viewer (0: all screens).
    virtual uint32_t shownDisplay() const = 0;
    // A stroke on the drawing overlay of display `display` (never 0).
    virtual void drawStroke(int64_t id, const std::vector<double>& flat, const std::string& color, double width,
                            bool keep, std::optional<double> hold, uint32_t display) = 0;
    // Removes the newest stroke, or every stroke, and refreshes the overlay.
    virtual void drawUndo() = 0;
    virtual void drawClear() = 0;
    virtual void setBlackScreen(bool on, const std::string& scope) = 0;
  };
  // The computer itself: power actions and typing the lock-screen password.
  class Computer {
   public:
    virtual ~Computer() = default;
    virtual void handlePower(const std::string& action) = 0;
    virtual void handleUnlock(const std::string& password) = 0;
  };
  // Control hand-over among the watchers, and the watch code.
  class Watchers {
   public:
    virtual ~Watchers() = default;
    virtual void grant(const std::optional<std::string>& to) = 0;
    virtual void revoke() = 0;
    virtual void deny(const std::optional<std::string>& to) = 0;
    virtual void kick(const std::optional<std::string>& who) = 0;
    virtual void invite(bool on) = 0;
  };
  // The session features' commands ("clip", "chat", "file-...",
  // "printers") and the "file" channel's frames.
  class Features {
   public:
    virtual ~Features() = default;
    virtual void handleFeature(const ControlMessage& message) = 0;
    virtual void handleFileData(const std::string& bytes) = 0;
  };
  struct Roads {
    std::weak_ptr<Input> input;
    std::weak_ptr<SignIn> signIn;
    std::weak_ptr<Screens> screens;
    std::weak_ptr<Overlays> overlays;
    std::weak_ptr<Computer> computer;
    std::weak_ptr<Watchers> watchers;
    std::weak_ptr<Features> features;
  };

  // `gate` is the primary viewer's, passed from each session to the next.
  static std::shared_ptr<ControlRouter> make(Executor& main, std::shared_ptr<InputGate> gate, Roads roads);
  ControlRouter(Executor& main, std::shared_ptr<InputGate> gate, Roads roads)
      : main_(main), gate_(std::move(gate)), roads_(std::move(roads)) {}

  // Main queue: the handlers for a new peer of `viewerSession`.
  FrameHandler controlHandler(const std::weak_ptr<ViewerSession>& viewerSession);
  FrameHandler fileHandler(const std::weak_ptr<ViewerSession>& viewerSession);
  FrameHandler pointerHandler(const std::weak_ptr<ViewerSession>& viewerSession);

 private:
  struct Admission;
  struct Lane;
  std::shared_ptr<Lane> lane(const std::weak_ptr<ViewerSession>& viewerSession);
  // Main queue, the session still current: one signed-in command.
  void command(const ControlMessage& message, const std::weak_ptr<ViewerSession>& viewerSession);

  Executor& main_;  // the dispatcher outlives every host
  const std::shared_ptr<InputGate> gate_;
  const Roads roads_;
};

}  // namespace tessaly

#pragma once
// Turns a viewer's mouse and keyboard commands into synthetic input events
// on the desktop, through an EventPoster.
//
// One road: a viewer's command is decoded once, on the caller's thread, into
// an InputCommand (anything that is not input, or lacks what it needs, goes
// no further); the injector's own serial queue ("tessaly.input") maps its
// point onto the desktop and hands it to the held-input tracker
// (HeldInput), which posts the events and remembers what went down.
//
// Threading: handle() and releaseAll() may be called from any thread; each
// only queues work, and the commands run one at a time, in the order queued.
// The two closures, given at creation, run on the injector's queue, once per
// mapped command, so whatever they read must be safe to read from there.
//
// Held keys and buttons stay down until the viewer lets go, or until
// "release" or releaseAll(). The owner calls releaseAll() whenever the
// viewer in control changes or goes, or the screen its input refers to
// changes. When the injector goes, work still queued is dropped and
// whatever is held is let go once the work under way has ended.
//
// Whether a viewer may still act is decided on the injector's queue, right
// before its command runs (Admission): in order with releaseAll(), so that
// a command queued before its viewer lost control, or left, never lands
// after the release of what that viewer held. The owner changes what the
// admission reads first and queues releaseAll() after.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/Input/InputCommand.h"
#include "TessalyCore/Platform/EventPoster.h"
#include "TessalyCore/Protocol/ControlMessage.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class InputInjector {
 public:
  static constexpr const char* queueLabel = "tessaly.input";

  // The rectangle, in global display points, that the viewer's coordinates span.
  using DisplayBounds = std::function<Rect()>;
  // The rectangles of all screens while the viewer sees them all together,
  // else an empty list.
  using ScreenRects = std::function<std::vector<Rect>()>;

  // `poster` may be null: commands then change what is held but post nothing.
  InputInjector(Dispatcher& dispatcher, std::shared_ptr<EventPoster> poster, DisplayBounds displayBounds,
                ScreenRects screenRects);
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Whether a viewer's command may still reach the desktop; asked on the
  // injector's queue just before the command runs, so whatever it reads
  // must be safe to read from there.
  class Admission {
   public:
    virtual ~Admission() = default;
    virtual bool admits() const = 0;
  };

  // Decodes one viewer command and queues it; returns at once. Acts on
  // "move", "btn", "wheel", "key" and "release"; a command that lacks a
  // member it needs, and any other kind, is ignored (InputCommand::from).
  // With `admission`, the command runs only if it admits it then.
  void handle(const ControlMessage& message, std::shared_ptr<const Admission> admission = nullptr);
  // Queues a command decoded already.
  void handle(InputCommand command, std::shared_ptr<const Admission> admission = nullptr);

  // Queues the release of every held key (first) and button (then, at the
  // last pointer position).
  void releaseAll();

  // Queues typing: each entry of `characters` (one user-perceived character
  // as its Unicode scalars) goes down and up scalar by scalar as the key
  // that gives it without a modifier, with `gap` after each character; then,
  // `beforeReturn` later, Return goes down and up. Viewer input queued
  // meanwhile waits until the typing is done. `done` runs on the input queue
  // afterwards with whether every event was posted; the characters are
  // wiped once typed.
  void type(std::vector<std::u32string> characters, Duration gap, Duration beforeReturn,
            std::function<void(bool posted)> done);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Executor> queue_;
};

}  // namespace tessaly

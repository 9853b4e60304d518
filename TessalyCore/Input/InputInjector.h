#pragma once
// Turns a viewer's mouse and keyboard commands into synthetic input events
// on the desktop, through an EventPoster.
//
// Threading: handle() and releaseAll() may be called from any thread; each
// only queues work on the injector's own serial queue ("tessaly.input"),
// where every event is made and posted, one command at a time, in the order
// queued. The two closures run on that queue, once per mapped command.
//
// The injector remembers which keys and buttons the viewer holds down; they
// stay down until the viewer lets go, or until "release" or releaseAll().
// The owner calls releaseAll() whenever the viewer in control changes or
// goes, or the screen its input refers to changes.

#include <functional>
#include <memory>
#include <vector>

#include "TessalyCore/Input/InputCommand.h"
#include "TessalyCore/Platform/EventPoster.h"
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
  // Work still queued is dropped.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Queues one command and returns at once. Acts on "move", "btn", "wheel",
  // "key" and "release"; a command that lacks a member it needs, and any
  // other kind, is ignored.
  void handle(InputCommand command);
  void handle(const ControlMessage& message) { handle(InputCommand::from(message)); }

  // Queues the release of every held key (first) and button (then, at the
  // last pointer position).
  void releaseAll();

  // Whether this process may inject input into its desktop (no prompt).
  static bool isTrusted();
  // Asks for the permission to inject input where the desktop has a prompt
  // for it, and returns the answer of this moment.
  static bool requestTrust();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<Executor> queue_;
};

}  // namespace tessaly

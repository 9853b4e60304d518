#pragma once
// The keys and buttons a viewer holds down on the desktop, remembered as the
// desktop pressed them, and the posting of every event that presses,
// releases or depends on them. The input injector owns one; it is the only
// place that knows what is down:
// - a key goes down on the desktop key that its viewer key gives at that
//   moment (EventPoster::keyFor, which may bind a spare key) and comes up on
//   that same desktop key, whatever the layout gives by then;
// - modifier flags are key state on the desktop: around an event whose flags
//   differ from the modifier keys down, the missing modifiers are pressed
//   (the left key of each) and the extra ones released, and both are put
//   back right after that event;
// - releaseAll() lets go of every key, the last pressed first, then of every
//   button; so does the tracker when it goes.
//
// What the viewer holds (and so the flags and the drag button of later
// events) changes with its commands even when the desktop could not make an
// event; only what went down on the desktop is let go of there.
//
// Threading: one queue at a time (the injector's).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Input/InputCommand.h"
#include "TessalyCore/Platform/EventPoster.h"
#include "TessalyCore/Support/Geometry.h"

namespace tessaly {

class HeldInput {
 public:
  // `poster` may be null: what the viewer holds is still kept, and nothing
  // is posted.
  explicit HeldInput(std::shared_ptr<EventPoster> poster);
  // Lets go of everything still down.
  ~HeldInput();
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // The modifier flags of the modifier keys the viewer holds.
  EventFlags flags() const;

  // Moves the pointer to `at`, dragging with the held button (left before
  // middle before right).
  void move(Point at);
  // Presses or releases one button at `at`. With `mask`, the event carries
  // those modifier flags instead of the held ones, for this event only.
  void button(ControlMessage::Button button, bool down, Point at, int64_t clicks, std::optional<EventFlags> mask);
  // Turns the wheels by whole pixels, positive upwards (vertical) and
  // leftwards (horizontal).
  void scroll(int32_t vertical, int32_t horizontal);
  // Presses or releases one key. A modifier key posts a flags-changed event
  // carrying the new flags; a press of a key held already repeats it. A key
  // that is not held is released all the same, on the key that gives it now.
  void key(const InputCommand::Key& key);
  // Lets go of every held key, the last pressed first, then of every held
  // button at the last pointer position; nothing is held afterwards.
  void releaseAll();

 private:
  struct HeldKey {
    std::string code;
    uint16_t keyCode = 0;
    std::optional<EventFlags> modifier;
    std::optional<DesktopKey> pressed;  // what went down on the desktop
  };
  struct HeldButton {
    bool held = false;     // by the viewer
    bool pressed = false;  // on the desktop
  };

  bool send(InputEvent event);
  bool postInLine(InputEvent event);
  EventFlags pressedModifierFlags() const;
  std::vector<HeldKey>::iterator find(const std::string& code);

  std::shared_ptr<EventPoster> poster_;
  std::vector<HeldKey> keys_;  // in the order they went down
  std::array<HeldButton, 3> buttons_{};  // by viewer button: left, middle, right
  Point lastPoint_;
};

}  // namespace tessaly

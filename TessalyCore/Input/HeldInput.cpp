#include "TessalyCore/Input/HeldInput.h"

#include <algorithm>
#include <utility>

#include "TessalyCore/Input/KeyMap.h"

namespace tessaly {

namespace {

struct ButtonEvents {
  InputEventType down, up, dragged;
  int64_t number;  // the event's button number
};

// By viewer button: 0 left, 1 middle, 2 right.
constexpr ButtonEvents buttonEvents[3] = {
    {InputEventType::leftMouseDown, InputEventType::leftMouseUp, InputEventType::leftMouseDragged, 0},
    {InputEventType::otherMouseDown, InputEventType::otherMouseUp, InputEventType::otherMouseDragged, 2},
    {InputEventType::rightMouseDown, InputEventType::rightMouseUp, InputEventType::rightMouseDragged, 1},
};

// The key that stands for each modifier flag when an event needs a modifier
// that no held key gives.
constexpr std::pair<EventFlags, const char*> standInKeys[] = {
    {KeyMap::shift, "ShiftLeft"},
    {KeyMap::control, "ControlLeft"},
    {KeyMap::option, "AltLeft"},
    {KeyMap::command, "MetaLeft"},
};

InputEvent modifierEvent(std::string code, uint16_t keyCode, DesktopKey desktopKey, bool down, EventFlags flags) {
  InputEvent e = InputEvent::keyboard(keyCode, std::move(code), desktopKey, down);
  e.type = InputEventType::flagsChanged;
  e.flags = flags;
  return e;
}

}  // namespace

HeldInput::HeldInput(std::shared_ptr<EventPoster> poster) : poster_(std::move(poster)) {}

HeldInput::~HeldInput() { releaseAll(); }

EventFlags HeldInput::flags() const {
  EventFlags flags = 0;
  for (const HeldKey& k : keys_) flags |= k.modifier.value_or(0);
  return flags;
}

EventFlags HeldInput::pressedModifierFlags() const {
  EventFlags flags = 0;
  for (const HeldKey& k : keys_) {
    if (k.pressed) flags |= k.modifier.value_or(0);
  }
  return flags;
}

std::vector<HeldInput::HeldKey>::iterator HeldInput::find(const std::string& code) {
  return std::find_if(keys_.begin(), keys_.end(), [&](const HeldKey& k) { return k.code == code; });
}

bool HeldInput::send(InputEvent event) {
  if (!poster_) return false;
  event.userData = ownEventMarker;
  return poster_->post(event);
}

// Posts `event` with exactly the modifier keys of its flags down on the
// desktop: the missing ones pressed and the extra held ones released around
// it, in the order shift, control, option, command, and put back after it.
bool HeldInput::postInLine(InputEvent event) {
  if (!poster_) return false;
  const EventFlags wanted = event.flags & KeyMap::modifierFlags;
  EventFlags down = pressedModifierFlags();
  if (wanted == down) return send(std::move(event));

  struct PutBack {
    InputEvent event;
    EventFlags flag;
  };
  std::vector<PutBack> standIns;  // pressed here, released after
  std::vector<PutBack> lifted;    // held keys released here, pressed again after
  for (auto [flag, code] : standInKeys) {
    if ((wanted & flag) && !(down & flag)) {
      auto desktopKey = poster_->keyFor(code, false);
      if (!desktopKey) continue;
      const uint16_t keyCode = KeyMap::keyCode(code).value_or(0);
      if (!send(modifierEvent(code, keyCode, *desktopKey, true, down | flag))) continue;
      down |= flag;
      standIns.push_back({modifierEvent(code, keyCode, *desktopKey, false, 0), flag});
    } else if (!(wanted & flag) && (down & flag)) {
      down &= ~flag;
      for (const HeldKey& k : keys_) {
        if (k.modifier != flag || !k.pressed) continue;
        if (send(modifierEvent(k.code, k.keyCode, *k.pressed, false, down))) {
          lifted.push_back({modifierEvent(k.code, k.keyCode, *k.pressed, true, 0), flag});
        }
      }
    }
  }

  const bool posted = send(std::move(event));

  for (auto it = standIns.rbegin(); it != standIns.rend(); ++it) {
    down &= ~it->flag;
    it->event.flags = down;
    send(std::move(it->event));
  }
  for (PutBack& p : lifted) {
    down |= p.flag;
    p.event.flags = down;
    send(std::move(p.event));
  }
  return posted;
}

void HeldInput::move(Point at) {
  lastPoint_ = at;
  InputEventType type = InputEventType::mouseMoved;
  int64_t number = 0;
  for (size_t b = 0; b < buttons_.size(); ++b) {
    if (buttons_[b].held) {
      type = buttonEvents[b].dragged;
      number = buttonEvents[b].number;
      break;
    }
  }
  InputEvent e = InputEvent::mouse(type, at, number);
  e.flags = flags();
  postInLine(std::move(e));
}

void HeldInput::button(ControlMessage::Button button, bool down, Point at, int64_t clicks,
                       std::optional<EventFlags> mask) {
  const auto index = static_cast<size_t>(button);
  if (index >= buttons_.size()) return;
  lastPoint_ = at;
  const ButtonEvents& kinds = buttonEvents[index];
  HeldButton& held = buttons_[index];
  held.held = down;
  InputEvent e = InputEvent::mouse(down ? kinds.down : kinds.up, at, kinds.number);
  e.clickState = clicks;
  e.flags = mask ? *mask : flags();
  const bool posted = postInLine(std::move(e));
  held.pressed = down && (held.pressed || posted);
}

void HeldInput::scroll(int32_t vertical, int32_t horizontal) {
  InputEvent e = InputEvent::scroll(vertical, horizontal);
  e.flags = flags();
  postInLine(std::move(e));
}

void HeldInput::key(const InputCommand::Key& key) {
  auto held = find(key.code);
  const bool wasHeld = held != keys_.end();
  std::optional<DesktopKey> desktopKey;
  if (key.down) {
    if (!wasHeld) {
      keys_.push_back({key.code, key.keyCode, key.modifier, std::nullopt});
      held = std::prev(keys_.end());
    }
    desktopKey = held->pressed;
    if (!desktopKey && poster_) desktopKey = poster_->keyFor(key.code, true);
  } else {
    if (wasHeld) {
      desktopKey = held->pressed;
      keys_.erase(held);
      held = keys_.end();
    }
    // Nothing of the viewer's went down there: the release goes out all the
    // same, on the key that gives it now, but never binds a spare key.
    if (!desktopKey && poster_) desktopKey = poster_->keyFor(key.code, false);
  }
  if (!desktopKey) return;

  InputEvent e = InputEvent::keyboard(key.keyCode, key.code, *desktopKey, key.down);
  // A held modifier has nothing to repeat, so its press goes out as a
  // repeat only when it is down on the desktop already.
  e.autorepeat = key.down && wasHeld && (!key.modifier || held->pressed);
  bool posted = false;
  if (key.modifier) {
    e.type = InputEventType::flagsChanged;
    e.flags = flags();
    posted = send(std::move(e));
  } else {
    e.flags = flags() | key.extraFlags;
    posted = postInLine(std::move(e));
  }
  if (key.down && posted) held->pressed = desktopKey;
}

void HeldInput::releaseAll() {
  // Keys first, the last pressed first, so a chord comes apart the way it
  // was built. An event that cannot be made does not stop the rest.
  while (!keys_.empty()) {
    HeldKey k = std::move(keys_.back());
    keys_.pop_back();
    if (!k.pressed) continue;
    InputEvent e = InputEvent::keyboard(k.keyCode, k.code, *k.pressed, false);
    if (k.modifier) e.type = InputEventType::flagsChanged;
    e.flags = flags();
    send(std::move(e));
  }
  for (size_t b = 0; b < buttons_.size(); ++b) {
    const bool pressed = buttons_[b].pressed;
    buttons_[b] = {};
    if (pressed) send(InputEvent::mouse(buttonEvents[b].up, lastPoint_, buttonEvents[b].number));
  }
}

}  // namespace tessaly

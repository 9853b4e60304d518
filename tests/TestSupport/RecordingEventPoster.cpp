#include "TestSupport/RecordingEventPoster.h"

#include <utility>

#include "TessalyCore/Input/KeyMap.h"

namespace tessaly::test {

std::optional<DesktopKey> RecordingEventPoster::usualKey(std::string_view code) {
  auto keyCode = KeyMap::keyCode(code);
  if (!keyCode) return std::nullopt;
  return DesktopKey{*keyCode} + 8;
}

std::optional<DesktopKey> RecordingEventPoster::keyFor(std::string_view code, bool mayBind) {
  KeyLookup lookup;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lookup = lookup_;
  }
  return lookup ? lookup(code, mayBind) : usualKey(code);
}

bool RecordingEventPoster::post(const InputEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refuse_ && refuse_(event)) return false;
  events_.push_back(event);
  switch (event.type) {
    case InputEventType::keyDown:
    case InputEventType::keyUp:
    case InputEventType::flagsChanged:
      // A repeated modifier changes nothing, as on the X desktop.
      if (event.type == InputEventType::flagsChanged && event.autorepeat) break;
      if (event.keyDown) {
        keysDown_.insert(event.desktopKey);
      } else {
        keysDown_.erase(event.desktopKey);
      }
      break;
    case InputEventType::leftMouseDown:
    case InputEventType::rightMouseDown:
    case InputEventType::otherMouseDown:
      buttonsDown_.insert(event.mouseButton);
      break;
    case InputEventType::leftMouseUp:
    case InputEventType::rightMouseUp:
    case InputEventType::otherMouseUp:
      buttonsDown_.erase(event.mouseButton);
      break;
    default:
      break;
  }
  return true;
}

std::vector<InputEvent> RecordingEventPoster::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<InputEvent> RecordingEventPoster::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(events_, {});
}

std::set<DesktopKey> RecordingEventPoster::keysDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keysDown_;
}

std::set<int64_t> RecordingEventPoster::buttonsDown() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buttonsDown_;
}

void RecordingEventPoster::refuseWhen(std::function<bool(const InputEvent&)> refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = std::move(refuse);
}

void RecordingEventPoster::lookUpKeysWith(KeyLookup lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookup_ = std::move(lookup);
}

}  // namespace tessaly::test

namespace tessaly {

void PrintTo(const InputEvent& e, std::ostream* os) {
  *os << "{type " << static_cast<uint32_t>(e.type) << std::hex << " flags 0x" << e.flags << " data 0x" << e.userData
      << std::dec;
  switch (e.type) {
    case InputEventType::keyDown:
    case InputEventType::keyUp:
    case InputEventType::flagsChanged:
      *os << " key " << e.keyCode << " \"" << e.code << "\" on " << e.desktopKey << " " << (e.keyDown ? "down" : "up")
          << (e.autorepeat ? " repeat" : "");
      break;
    case InputEventType::scrollWheel:
      *os << " wheels " << e.wheel1 << "," << e.wheel2;
      break;
    default:
      *os << " at " << e.location.x << "," << e.location.y << " button " << e.mouseButton << " clicks "
          << e.clickState;
  }
  *os << "}";
}

}  // namespace tessaly

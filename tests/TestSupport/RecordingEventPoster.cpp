#include "TestSupport/RecordingEventPoster.h"

#include <utility>

namespace tessaly::test {

bool RecordingEventPoster::post(const InputEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (refuse_ && refuse_(event)) return false;
  events_.push_back(event);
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

void RecordingEventPoster::refuseWhen(std::function<bool(const InputEvent&)> refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = std::move(refuse);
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
      *os << " key " << e.keyCode << " \"" << e.code << "\" " << (e.keyDown ? "down" : "up")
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

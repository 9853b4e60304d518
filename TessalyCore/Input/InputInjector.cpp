#include "TessalyCore/Input/InputInjector.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "TessalyCore/Input/DisplayMapper.h"
#include "TessalyCore/Input/KeyMap.h"

namespace tessaly {

namespace {

struct ButtonEvents {
  InputEventType down, up, dragged;
  int64_t number;  // the event's button number
};

// Viewer numbering: 0 left, 1 middle, 2 right.
constexpr ButtonEvents buttonEvents[3] = {
    {InputEventType::leftMouseDown, InputEventType::leftMouseUp, InputEventType::leftMouseDragged, 0},
    {InputEventType::otherMouseDown, InputEventType::otherMouseUp, InputEventType::otherMouseDragged, 2},
    {InputEventType::rightMouseDown, InputEventType::rightMouseUp, InputEventType::rightMouseDragged, 1},
};

// Whole pixels, halves away from zero, limited to +-2000; 0 for NaN and infinities.
int32_t wheelValue(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -2000.0, 2000.0));
}

}  // namespace

// Everything below runs on the injector's queue only.
struct InputInjector::State {
  std::shared_ptr<EventPoster> poster;
  DisplayBounds displayBounds;
  ScreenRects screenRects;
  // Keys the viewer holds, by its key name, in the order they went down.
  std::vector<std::pair<std::string, uint16_t>> heldKeys;
  std::set<int64_t> heldButtons;
  EventFlags flags = 0;  // the modifier flags of the held modifier keys
  Point lastPoint;

  bool post(InputEvent event, EventFlags eventFlags) {
    if (!poster) return false;
    event.flags = eventFlags;
    event.userData = ownEventMarker;
    return poster->post(event);
  }

  Point map(double x, double y) {
    Point p = DisplayMapper::point(x, y, displayBounds ? displayBounds() : Rect{});
    if (screenRects) {
      auto rects = screenRects();
      if (!rects.empty()) p = DisplayMapper::clamp(p, rects);
    }
    return p;
  }

  bool isHeld(const std::string& code) const {
    return std::any_of(heldKeys.begin(), heldKeys.end(), [&](const auto& e) { return e.first == code; });
  }

  void hold(const std::string& code, uint16_t keyCode) {
    if (!isHeld(code)) heldKeys.emplace_back(code, keyCode);
  }

  void letGo(const std::string& code) {
    std::erase_if(heldKeys, [&](const auto& e) { return e.first == code; });
  }

  void recomputeFlags() {
    flags = 0;
    for (const auto& [code, keyCode] : heldKeys) {
      if (auto flag = KeyMap::modifierFlag(code)) flags |= *flag;
    }
  }

  void run(const InputCommand& c) {
    if (c.t == "move") {
      if (c.x && c.y) move(*c.x, *c.y);
    } else if (c.t == "btn") {
      if (c.x && c.y && c.b && c.down) button(*c.x, *c.y, *c.b, *c.down, c.n, c.mods);
    } else if (c.t == "wheel") {
      wheel(c.dx.value_or(0), c.dy.value_or(0));
    } else if (c.t == "key") {
      if (c.code && c.down) key(*c.code, *c.down);
    } else if (c.t == "release") {
      releaseAllOnQueue();
    }
  }

  void move(double x, double y) {
    lastPoint = map(x, y);
    InputEventType type = InputEventType::mouseMoved;
    int64_t number = 0;
    // Left wins over middle, middle over right.
    for (int64_t b : {0, 1, 2}) {
      if (heldButtons.count(b)) {
        type = buttonEvents[b].dragged;
        number = buttonEvents[b].number;
        break;
      }
    }
    post(InputEvent::mouse(type, lastPoint, number), flags);
  }

  void button(double x, double y, int64_t b, bool down, std::optional<int64_t> n, std::optional<int64_t> mods) {
    if (b < 0 || b > 2) return;
    Point p = map(x, y);
    int64_t clicks = std::clamp<int64_t>(n.value_or(1), 1, 3);
    lastPoint = p;
    const ButtonEvents& kinds = buttonEvents[b];
    if (down) {
      heldButtons.insert(b);
    } else {
      heldButtons.erase(b);
    }
    InputEvent event = InputEvent::mouse(down ? kinds.down : kinds.up, p, kinds.number);
    event.clickState = clicks;
    // A mask on the command stands for this one event; the held flags stay.
    post(event, mods ? KeyMap::flags(*mods) : flags);
  }

  void wheel(double dx, double dy) {
    // The wheels count positive upwards and leftwards; the viewer's deltas
    // count downwards and rightwards.
    int32_t vertical = wheelValue(dy);
    int32_t horizontal = wheelValue(dx);
    post(InputEvent::scroll(-vertical, -horizontal), flags);
  }

  void key(const std::string& code, bool down) {
    auto keyCode = KeyMap::keyCode(code);
    if (!keyCode) return;
    if (KeyMap::modifierFlag(code)) {
      if (down) {
        hold(code, *keyCode);
      } else {
        letGo(code);
      }
      recomputeFlags();
      InputEvent event = InputEvent::keyboard(*keyCode, code, down);
      event.type = InputEventType::flagsChanged;
      post(event, flags);
      return;
    }
    bool wasHeld = isHeld(code);
    if (down) {
      hold(code, *keyCode);
    } else {
      letGo(code);
    }
    InputEvent event = InputEvent::keyboard(*keyCode, code, down);
    event.autorepeat = wasHeld && down;
    post(event, flags | KeyMap::extraFlags(code));
  }

  void releaseAllOnQueue() {
    // Keys first, the last pressed first, so a chord comes apart the way it
    // was built. An event that cannot be made does not stop the rest: every
    // key and button is let go.
    auto keys = heldKeys;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      const auto& [code, keyCode] = *it;
      bool modifier = KeyMap::modifierFlag(code).has_value();
      letGo(code);
      recomputeFlags();
      InputEvent event = InputEvent::keyboard(keyCode, code, false);
      if (modifier) event.type = InputEventType::flagsChanged;
      post(event, flags);
    }
    for (int64_t b : heldButtons) {
      post(InputEvent::mouse(buttonEvents[b].up, lastPoint, buttonEvents[b].number), flags);
    }
    heldButtons.clear();
    flags = 0;
  }
};

InputInjector::InputInjector(Dispatcher& dispatcher, std::shared_ptr<EventPoster> poster, DisplayBounds displayBounds,
                             ScreenRects screenRects)
    : state_(std::make_shared<State>()), queue_(dispatcher.makeSerial(queueLabel)) {
  state_->poster = std::move(poster);
  state_->displayBounds = std::move(displayBounds);
  state_->screenRects = std::move(screenRects);
}

InputInjector::~InputInjector() = default;

void InputInjector::handle(InputCommand command) {
  queue_->post([state = state_, command = std::move(command)] { state->run(command); });
}

void InputInjector::releaseAll() {
  queue_->post([state = state_] { state->releaseAllOnQueue(); });
}

bool InputInjector::isTrusted() { return EventPoster::systemAllowsInjection(); }

bool InputInjector::requestTrust() {
  // The X desktop has no permission prompt for synthetic input: the display
  // either offers it or not.
  return EventPoster::systemAllowsInjection();
}

}  // namespace tessaly

#include "TessalyCore/Input/InputInjector.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "TessalyCore/Input/DisplayMapper.h"
#include "TessalyCore/Input/HeldInput.h"

namespace tessaly {

// Everything below runs on the injector's queue only.
struct InputInjector::State {
  State(std::shared_ptr<EventPoster> poster, DisplayBounds bounds, ScreenRects rects)
      : held(std::move(poster)), displayBounds(std::move(bounds)), screenRects(std::move(rects)) {}

  HeldInput held;
  DisplayBounds displayBounds;
  ScreenRects screenRects;

  Point map(double x, double y) const {
    Point p = DisplayMapper::point(x, y, displayBounds ? displayBounds() : Rect{});
    if (screenRects) {
      auto rects = screenRects();
      if (!rects.empty()) p = DisplayMapper::clamp(p, rects);
    }
    return p;
  }

  void run(const InputCommand& command) {
    std::visit(
        [this](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, InputCommand::Move>) {
            held.move(map(c.x, c.y));
          } else if constexpr (std::is_same_v<C, InputCommand::Button>) {
            held.button(c.button, c.down, map(c.x, c.y), c.clicks, c.flags);
          } else if constexpr (std::is_same_v<C, InputCommand::Wheel>) {
            // The wheels count positive upwards and leftwards; the viewer's
            // deltas count downwards and rightwards.
            held.scroll(-c.dy, -c.dx);
          } else if constexpr (std::is_same_v<C, InputCommand::Key>) {
            held.key(c);
          } else {
            static_assert(std::is_same_v<C, InputCommand::Release>);
            held.releaseAll();
          }
        },
        command.action);
  }
};

InputInjector::InputInjector(Dispatcher& dispatcher, std::shared_ptr<EventPoster> poster, DisplayBounds displayBounds,
                             ScreenRects screenRects)
    : state_(std::make_shared<State>(std::move(poster), std::move(displayBounds), std::move(screenRects))),
      queue_(dispatcher.makeSerial(queueLabel)) {}

InputInjector::~InputInjector() = default;

void InputInjector::handle(const ControlMessage& message) {
  if (auto command = InputCommand::from(message)) handle(std::move(*command));
}

void InputInjector::handle(InputCommand command) {
  queue_->post([state = state_, command = std::move(command)] { state->run(command); });
}

void InputInjector::releaseAll() {
  queue_->post([state = state_] { state->held.releaseAll(); });
}

}  // namespace tessaly

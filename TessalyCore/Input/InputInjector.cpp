#include "TessalyCore/Input/InputInjector.h"

#include <deque>
#include <type_traits>
#include <utility>
#include <variant>

#include "TessalyCore/Input/DisplayMapper.h"
#include "TessalyCore/Input/HeldInput.h"

namespace tessaly {

// Everything below runs on the injector's queue only.
struct InputInjector::State {
  State(std::shared_ptr<EventPoster> poster, DisplayBounds bounds, ScreenRects rects)
      : poster(poster), held(std::move(poster)), displayBounds(std::move(bounds)), screenRects(std::move(rects)) {}

  std::shared_ptr<EventPoster> poster;
  HeldInput held;
  DisplayBounds displayBounds;
  ScreenRects screenRects;
  // While typing runs, commands wait here, in order.
  bool typing = false;
  std::deque<std::function<void()>> waiting;

  struct Typing {
    std::vector<std::u32string> characters;
    size_t next = 0;
    Duration gap{};
    Duration beforeReturn{};
    bool posted = true;
    std::function<void(bool)> done;
  };

  void post(InputEvent event, bool& posted) {
    event.userData = ownEventMarker;
    if (!poster || !poster->post(event)) posted = false;
  }

  // One step of typing: the next character, or Return after the last.
  static void typeStep(const std::shared_ptr<State>& self, const std::weak_ptr<Executor>& queue,
                       const std::shared_ptr<Typing>& t) {
    if (t->next < t->characters.size()) {
      std::u32string& character = t->characters[t->next++];
      for (char32_t scalar : character) {
        self->post(InputEvent::typed(scalar, true), t->posted);
        self->post(InputEvent::typed(scalar, false), t->posted);
      }
      for (char32_t& scalar : character) scalar = 0;
      character.clear();
      const bool last = t->next == t->characters.size();
      auto q = queue.lock();
      if (!q) return self->endTyping(*t);
      q->postAfter(t->gap + (last ? t->beforeReturn : Duration::zero()),
                   [self, queue, t] { typeStep(self, queue, t); });
      return;
    }
    auto enter = self->poster ? self->poster->keyFor("Enter", true) : std::nullopt;
    if (!enter) t->posted = false;
    if (enter) {
      self->post(InputEvent::keyboard(36, "Enter", *enter, true), t->posted);
      self->post(InputEvent::keyboard(36, "Enter", *enter, false), t->posted);
    }
    self->endTyping(*t);
  }

  void endTyping(Typing& t) {
    typing = false;
    if (t.done) t.done(t.posted);
    t.done = nullptr;
    while (!typing && !waiting.empty()) {
      auto work = std::move(waiting.front());
      waiting.pop_front();
      work();
    }
  }

  // Runs `command` in its turn: now, or after the typing under way. The
  // admission is asked when it runs.
  void accept(const InputCommand& command, std::shared_ptr<const Admission> admission = nullptr) {
    if (typing) {
      waiting.push_back([this, command, admission = std::move(admission)] { admitted(command, admission.get()); });
      return;
    }
    admitted(command, admission.get());
  }

  void admitted(const InputCommand& command, const Admission* admission) {
    if (admission && !admission->admits()) return;
    run(command);
  }

  static void startTyping(const std::shared_ptr<State>& self, const std::weak_ptr<Executor>& queue,
                          const std::shared_ptr<Typing>& t) {
    if (self->typing) {
      self->waiting.push_back([self, queue, t] { startTyping(self, queue, t); });
      return;
    }
    self->typing = true;
    typeStep(self, queue, t);
  }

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

void InputInjector::handle(const ControlMessage& message, std::shared_ptr<const Admission> admission) {
  if (auto command = InputCommand::from(message)) handle(std::move(*command), std::move(admission));
}

void InputInjector::handle(InputCommand command, std::shared_ptr<const Admission> admission) {
  queue_->post([state = state_, command = std::move(command), admission = std::move(admission)]() mutable {
    state->accept(command, std::move(admission));
  });
}

void InputInjector::releaseAll() {
  queue_->post([state = state_] { state->accept(InputCommand{InputCommand::Release{}}); });
}

void InputInjector::type(std::vector<std::u32string> characters, Duration gap, Duration beforeReturn,
                         std::function<void(bool)> done) {
  auto t = std::make_shared<State::Typing>();
  t->characters = std::move(characters);
  t->gap = gap;
  t->beforeReturn = beforeReturn;
  t->done = std::move(done);
  std::weak_ptr<Executor> queue = queue_;
  // One typing at a time: a second one waits for the running one.
  queue_->post([state = state_, queue, t] { State::startTyping(state, queue, t); });
}

}  // namespace tessaly

#pragma once
// An EventPoster that keeps every event it is given, for tests of what the
// input injector posts, and tells from them what is down on its desktop. It
// can be told to refuse events, as a desktop that cannot make them does,
// and to give other desktop keys, as a change of layout does.

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>
#include <vector>

#include "TessalyCore/Platform/EventPoster.h"

namespace tessaly::test {

class RecordingEventPoster final : public EventPoster {
 public:
  using KeyLookup = std::function<std::optional<DesktopKey>(std::string_view code, bool mayBind)>;

  // The desktop key of a viewer key unless told otherwise: its virtual key
  // code (KeyMap) plus 8, none for a key the key map lacks.
  static std::optional<DesktopKey> usualKey(std::string_view code);

  std::optional<DesktopKey> keyFor(std::string_view code, bool mayBind) override;
  bool post(const InputEvent& event) override;

  // Events posted so far, oldest first.
  std::vector<InputEvent> events() const;
  // Returns the events posted so far and forgets them.
  std::vector<InputEvent> take();

  // The desktop keys and the event button numbers that are down after every
  // event posted so far (also those already taken).
  std::set<DesktopKey> keysDown() const;
  std::set<int64_t> buttonsDown() const;

  // Events for which `refuse` answers true are not made (post returns false
  // and nothing is recorded).
  void refuseWhen(std::function<bool(const InputEvent&)> refuse);
  // Answers keyFor from now on (null: usualKey again).
  void lookUpKeysWith(KeyLookup lookup);

 private:
  mutable std::mutex mutex_;
  std::vector<InputEvent> events_;
  std::set<DesktopKey> keysDown_;
  std::set<int64_t> buttonsDown_;
  std::function<bool(const InputEvent&)> refuse_;
  KeyLookup lookup_;
};

}  // namespace tessaly::test

namespace tessaly {
// Readable events in test failures.
void PrintTo(const InputEvent& event, std::ostream* os);
}  // namespace tessaly

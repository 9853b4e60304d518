#pragma once
// An EventPoster that keeps every event it is given, for tests of what the
// input injector posts. It can be told to refuse events, as a desktop that
// cannot make them does.

#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "TessalyCore/Platform/EventPoster.h"

namespace tessaly::test {

class RecordingEventPoster final : public EventPoster {
 public:
  bool post(const InputEvent& event) override;

  // Events posted so far, oldest first.
  std::vector<InputEvent> events() const;
  // Returns the events posted so far and forgets them.
  std::vector<InputEvent> take();

  // Events for which `refuse` answers true are not made (post returns false
  // and nothing is recorded).
  void refuseWhen(std::function<bool(const InputEvent&)> refuse);

 private:
  mutable std::mutex mutex_;
  std::vector<InputEvent> events_;
  std::function<bool(const InputEvent&)> refuse_;
};

}  // namespace tessaly::test

namespace tessaly {
// Readable events in test failures.
void PrintTo(const InputEvent& event, std::ostream* os);
}  // namespace tessaly

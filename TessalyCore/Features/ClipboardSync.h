#pragma once
// Exchanges plain text between the computer's clipboard and a signed-in
// viewer. While started it polls the clipboard's change count every half
// second and hands each new acceptable local text to its callback; a
// viewer's text goes onto the clipboard without coming back as a change.
// Only text travels, in both directions, and only texts that are not
// empty, hold no NUL and are at most 100000 UTF-8 bytes long.
//
// Main queue only. The clipboard's text is read off the main queue (the
// pasteboard answers when its owner has); an answer that comes after a
// viewer's text was written, or after stop() or a new start(), is dropped.
// One object serves every viewer session of a host.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Platform/Pasteboard.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class ClipboardSync : public std::enable_shared_from_this<ClipboardSync> {
 public:
  static constexpr size_t maxBytes = 100000;
  static constexpr Duration pollInterval = std::chrono::milliseconds(500);

  // `pasteboard` null: there is no clipboard (nothing is read or written).
  static std::shared_ptr<ClipboardSync> make(std::shared_ptr<Pasteboard> pasteboard, Executor& main);
  ClipboardSync(std::shared_ptr<Pasteboard> pasteboard, Executor& main);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // Starts (or restarts) polling; what is on the clipboard now is not sent.
  void start(std::function<void(const std::string& text)> onLocalChange);
  // Stops polling and forgets the callback; nothing when stopped.
  void stop();
  bool started() const { return timer_.isValid(); }
  // Puts a viewer's text on the clipboard; a text that is not acceptable
  // is ignored. Works whether started or not.
  void setFromRemote(const std::string& text);

  static bool acceptable(std::string_view text);

 private:
  void poll();
  void delivered(uint64_t epoch, const std::optional<std::string>& text);

  std::shared_ptr<Pasteboard> pasteboard_;
  Executor& main_;
  int64_t lastCount_ = 0;
  TaskHandle timer_;
  std::function<void(const std::string&)> onLocalChange_;
  // Raised by start(), stop() and setFromRemote(): a read begun before
  // counts for nothing.
  uint64_t epoch_ = 0;
};

}  // namespace tessaly

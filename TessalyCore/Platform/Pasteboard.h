#pragma once
// The seam to the desktop's clipboard, for plain text only. A change count
// tells cheaply whether anything changed; the text is read only on demand.
// The Linux backend owns the X11 CLIPBOARD selection on a connection and
// thread of its own (TessalyLinux/PasteboardX11); tests use a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaly {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Grows by one at each change of the clipboard's contents, including each
  // writeText() of this object. Cheap; any thread.
  virtual int64_t changeCount() = 0;

  // Reads the clipboard's plain text (valid UTF-8) and hands it to `done`
  // once, possibly on another thread: nothing when the clipboard holds no
  // text form, its owner does not answer in time, or the text is longer
  // than `limit` bytes. A read still pending when the pasteboard goes is
  // dropped without a call. Any thread.
  virtual void readText(size_t limit, std::function<void(std::optional<std::string>)> done) = 0;

  // Replaces the clipboard's contents with `text` and answers the change
  // count that includes this write. Any thread; returns at once.
  virtual int64_t writeText(const std::string& text) = 0;
};

}  // namespace tessaly

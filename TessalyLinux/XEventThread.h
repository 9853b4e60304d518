#pragma once
// A thread that owns one X connection: it waits for the connection's events
// and for work handed to it, and runs both one at a time. The X backends
// that keep windows of their own (the black screen's covers, the
// whiteboard's overlay) each have one, so that no other thread touches
// their connection. Internal to TessalyLinux/.

#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyLinux/ConnectionX11.h"

namespace tessaly::x11 {

class EventThread {
 public:
  using EventHandler = std::function<void(XEvent& event)>;

  // Opens a connection to `display` (none: $DISPLAY) and starts the thread,
  // which passes every event of the connection to `onEvent`. Null when the
  // display cannot be opened.
  static std::unique_ptr<EventThread> start(const std::optional<std::string>& display, EventHandler onEvent);
  // Runs the work still queued, then ends the thread and closes the
  // connection.
  ~EventThread();
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Only on the thread.
  Connection& connection() { return *connection_; }
  Display* display() { return connection_->display(); }

  // Runs `work` on the thread soon.
  void post(std::function<void()> work);
  // Runs `work` on the thread and waits for it (at once when called on it).
  void call(const std::function<void()>& work);
  bool isCurrent() const;

 private:
  struct Impl;
  EventThread() = default;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::x11

#include "TessalyLinux/PasteboardX11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

using Clock = std::chrono::steady_clock;

// How long the owner has for each step of a read.
constexpr std::chrono::milliseconds ownerTimeLimit{1000};

std::string fromLatin1(std::string_view bytes) {
  std::u32string scalars;
  scalars.reserve(bytes.size());
  for (unsigned char c : bytes) scalars.push_back(c);
  return UnicodeText::utf8(scalars);
}

std::string toLatin1(std::string_view utf8) {
  std::string out;
  for (char32_t c : UnicodeText::scalars(utf8)) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

std::string validUTF8(std::string bytes) {
  if (UnicodeText::isValidUTF8(bytes)) return bytes;
  return UnicodeText::utf8(UnicodeText::scalars(bytes));
}

}  // namespace

struct PasteboardX11::Impl {
  struct Read {
    size_t limit = 0;
    std::function<void(std::optional<std::string>)> done;
  };

  std::unique_ptr<x11::Connection> connection;
  Display* dpy = nullptr;
  Window window = 0;
  int fixesBase = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, textPlain = 0, incr = 0, transfer = 0, stamp = 0;

  int wakeFd = -1;
  std::thread thread;
  std::atomic<int64_t> count{0};

  std::mutex lock;  // the requests below
  bool stopping = false;
  std::optional<std::string> pendingWrite;
  std::deque<Read> reads;

  // The clipboard thread's own.
  bool owning = false;
  std::string owned;
  Time ownedSince = 0;

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  bool stopRequested() {
    std::lock_guard l(lock);
    return stopping;
  }

  // ---- the clipboard thread ----

  void run() {
    for (;;) {
      {
        std::unique_lock l(lock);
        if (stopping) return;
        if (pendingWrite) {
          std::string text = std::move(*pendingWrite);
          pendingWrite.reset();
          l.unlock();
          claim(std::move(text));
          continue;
        }
        if (!reads.empty()) {
          Read read = std::move(reads.front());
          reads.pop_front();
          l.unlock();
          auto result = readNow(read.limit);
          if (read.done) read.done(std::move(result));
          continue;
        }
      }
      if (!connection->lost()) {
        while (XPending(dpy) > 0 && !connection->lost()) {
          XEvent event;
          XNextEvent(dpy, &event);
          handle(event);
        }
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {connection->lost() ? -1 : ConnectionNumber(dpy), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) drainWake();
      if (fds[1].revents & (POLLHUP | POLLERR)) connection->markLost();
    }
  }

  void drainWake() {
    uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(wakeFd, &value, sizeof value);
  }

  // Events that are not what a wait looks for.
  void handle(XEvent& event) {
    if (event.type == fixesBase + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != clipboard || notice.owner == window) return;
      // An owner older than this window's last claim: superseded already.
      if (notice.selection_timestamp < ownedSince) return;
      {
        std::lock_guard l(lock);
        if (pendingWrite) return;
      }
      count.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest: answer(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) {
          owning = false;
          owned.clear();
        }
        break;
      default: break;
    }
  }

  // Waits for an event that `match` takes, handling every other one;
  // false at the time limit, on a stop or a broken connection.
  template <class Match>
  bool waitFor(XEvent& out, Match match) {
    const auto deadline = Clock::now() + ownerTimeLimit;
    // A wake is left for the main loop (writes and reads wait their turn);
    // once seen, the wait looks for a stop every 20 ms instead.
    bool woken = false;
    for (;;) {
      if (connection->lost() || stopRequested()) return false;
      while (XPending(dpy) > 0 && !connection->lost()) {
        XNextEvent(dpy, &out);
        if (match(out)) return true;
        handle(out);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{woken ? -1 : wakeFd, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
      const int64_t wait = woken ? std::min<int64_t>(left.count() + 1, 20) : left.count() + 1;
      if (poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR) return false;
      if (fds[0].revents & POLLIN) woken = true;
      if (fds[1].revents & (POLLHUP | POLLERR)) connection->markLost();
    }
  }

  // The server's time now, read from a change of this window's property.
  std::optional<Time> serverTime() {
    XChangeProperty(dpy, window, stamp, XA_ATOM, 32, PropModeAppend, nullptr, 0);
    XFlush(dpy);
    XEvent event;
    if (!waitFor(event, [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stamp;
        }))
      return std::nullopt;
    return event.xproperty.time;
  }

  void claim(std::string textToOwn) {
    if (connection->lost()) return;
    auto time = serverTime();
    if (!time) return;
    owned = std::move(textToOwn);
    ownedSince = *time;
    XSetSelectionOwner(dpy, clipboard, window, *time);
    owning = XGetSelectionOwner(dpy, clipboard) == window;
    if (!owning) owned.clear();
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Obsolete requestors name no property: the target is the property.
    const Atom property = request.property == None ? request.target : request.property;
    const bool current = request.time == CurrentTime || request.time >= ownedSince;
    if (request.selection == clipboard && owning && current) {
      if (request.target == targets) {
        const Atom list[] = {targets, utf8, XA_STRING, text, textPlain};
        XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), sizeof list / sizeof list[0]);
        reply.xselection.property = property;
      } else if (request.target == utf8 || request.target == text || request.target == textPlain) {
        // TEXT leaves the type to the owner: UTF-8 it is.
        const Atom type = request.target == textPlain ? textPlain : utf8;
        XChangeProperty(dpy, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned.data()), static_cast<int>(owned.size()));
        reply.xselection.property = property;
      } else if (request.target == XA_STRING) {
        const std::string latin1 = toLatin1(owned);
        XChangeProperty(dpy, request.requestor, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1.data()), static_cast<int>(latin1.size()));
        reply.xselection.property = property;
      }
    }
    XSendEvent(dpy, request.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
  }

  // The whole property `transfer` of this window, deleted once read; its
  // type in `type`. Nothing when it is longer than `limit` bytes or cannot
  // be read.
  std::optional<std::string> takeProperty(size_t limit, Atom& type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const long longs = static_cast<long>(limit / 4 + 1);
    if (XGetWindowProperty(dpy, window, transfer, 0, longs, True, AnyPropertyType, &actual, &format, &items, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::string bytes;
    // 8-bit items are bytes; 16- and 32-bit ones are no text.
    if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    type = actual;
    if (after != 0) {
      // Only a property read to its end is deleted by the read.
      XDeleteProperty(dpy, window, transfer);
      return std::nullopt;
    }
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
  }

  // An INCR transfer: chunks until an empty one; nothing past `limit`.
  std::optional<std::string> readIncrementally(size_t limit) {
    std::string all;
    for (;;) {
      XEvent event;
      if (!waitFor(event, [this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == transfer &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      Atom type = None;
      auto chunk = takeProperty(limit - all.size(), type);
      XFlush(dpy);
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return all;
      all += *chunk;
    }
  }

  std::optional<std::string> readNow(size_t limit) {
    if (connection->lost()) return std::nullopt;
    const Window owner = XGetSelectionOwner(dpy, clipboard);
    if (owner == None) return std::nullopt;
    if (owner == window) {
      if (!owning || owned.size() > limit) return std::nullopt;
      return owned;
    }
    for (const Atom target : {utf8, static_cast<Atom>(XA_STRING)}) {
      XDeleteProperty(dpy, window, transfer);
      XConvertSelection(dpy, clipboard, target, transfer, window, CurrentTime);
      XFlush(dpy);
      XEvent event;
      if (!waitFor(event, [this, target](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == clipboard && e.xselection.target == target;
          }))
        return std::nullopt;
      if (event.xselection.property == None) continue;  // not in this form
      Atom type = None;
      auto bytes = takeProperty(limit, type);
      XFlush(dpy);
      if (!bytes) return std::nullopt;
      if (type == incr) {
        bytes = readIncrementally(limit);
        if (!bytes) return std::nullopt;
      }
      return target == XA_STRING ? fromLatin1(*bytes) : validUTF8(std::move(*bytes));
    }
    return std::nullopt;
  }
};

std::unique_ptr<PasteboardX11> PasteboardX11::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->connection = x11::Connection::open(display.empty() ? std::nullopt : std::optional<std::string>(display));
  if (!impl->connection || !impl->connection->hasFixes()) return nullptr;
  Impl& i = *impl;
  i.dpy = i.connection->display();
  i.fixesBase = i.connection->fixesEventBase();
  i.clipboard = XInternAtom(i.dpy, "CLIPBOARD", False);
  i.targets = XInternAtom(i.dpy, "TARGETS", False);
  i.utf8 = XInternAtom(i.dpy, "UTF8_STRING", False);
  i.text = XInternAtom(i.dpy, "TEXT", False);
  i.textPlain = XInternAtom(i.dpy, "text/plain;charset=utf-8", False);
  i.incr = XInternAtom(i.dpy, "INCR", False);
  i.transfer = XInternAtom(i.dpy, "TESSALY_CLIPBOARD", False);
  i.stamp = XInternAtom(i.dpy, "TESSALY_TIMESTAMP", False);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  i.window = XCreateWindow(i.dpy, i.connection->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attributes);
  XFixesSelectSelectionInput(i.dpy, i.window, i.clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(i.dpy, False);
  if (i.connection->lost() || i.connection->takeError()) return nullptr;
  i.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (i.wakeFd < 0) return nullptr;
  i.thread = std::thread([&i] { i.run(); });
  return std::unique_ptr<PasteboardX11>(new PasteboardX11(std::move(impl)));
}

PasteboardX11::PasteboardX11(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PasteboardX11::~PasteboardX11() {
  {
    std::lock_guard l(impl_->lock);
    impl_->stopping = true;
  }
  impl_->wake();
  impl_->thread.join();
  close(impl_->wakeFd);
  if (!impl_->connection->lost()) {
    XDestroyWindow(impl_->dpy, impl_->window);
    XFlush(impl_->dpy);
  }
}

int64_t PasteboardX11::changeCount() { return impl_->count.load(); }

void PasteboardX11::readText(size_t limit, std::function<void(std::optional<std::string>)> done) {
  {
    std::lock_guard l(impl_->lock);
    impl_->reads.push_back({limit, std::move(done)});
  }
  impl_->wake();
}

int64_t PasteboardX11::writeText(const std::string& text) {
  int64_t now = 0;
  {
    std::lock_guard l(impl_->lock);
    impl_->pendingWrite = text;
    now = impl_->count.fetch_add(1) + 1;
  }
  impl_->wake();
  return now;
}

}  // namespace tessaly

#pragma once
// A desktop program of the test's own on an X display, for the clipboard.
// Include it after gtest: Xlib's macros would clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaly::test {

// Another program on the display: takes the clipboard with the forms it
// offers (a target name and its bytes), optionally handing them out in
// INCR chunks, and pastes what someone else owns. Its own thread answers
// the server; every Xlib call is made under its lock. A round trip made by
// the test's thread may read events into Xlib's queue while the peer's
// thread sleeps on the socket, so each call wakes that thread after it.
class ClipboardPeer {
 public:
  struct Offer {
    std::vector<std::pair<std::string, std::string>> forms;  // target name, bytes
    size_t incrChunk = 0;                      // 0: all at once
  };

  explicit ClipboardPeer(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    clipboard_ = atom("CLIPBOARD");
    XSync(dpy_, False);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardPeer() {
    if (!dpy_) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(stopFd_, &one, sizeof one);
    thread_.join();
    close(stopFd_);
    close(wakeFd_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Copies: becomes the clipboard's owner with `offer`.
  void own(Offer offer) {
    std::lock_guard l(lock_);
    offer_ = std::move(offer);
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    XFlush(dpy_);
    wake();
  }

  // Whether this program owns the clipboard now.
  bool owns() {
    std::lock_guard l(lock_);
    const bool mine = XGetSelectionOwner(dpy_, clipboard_) == window_;
    wake();
    return mine;
  }

  // Pastes: the clipboard in form `target` from its owner; nothing when it
  // was refused or no answer came.
  std::optional<std::string> paste(const std::string& target = "UTF8_STRING") {
    const Atom property = atom("PEER_PASTE");
    {
      std::lock_guard l(lock_);
      notices_.clear();
      XConvertSelection(dpy_, clipboard_, atom(target), property, window_, CurrentTime);
      XFlush(dpy_);
      wake();
    }
    std::unique_lock l(lock_);
    if (!noticed_.wait_for(l, std::chrono::seconds(5), [this] { return !notices_.empty(); })) return std::nullopt;
    if (notices_.front().property == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, window_, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                       &data);
    std::string out;
    if (data && format == 8) out.assign(reinterpret_cast<char*>(data), items);
    if (data && format == 32 && type == XA_ATOM) {
      for (unsigned long i = 0; i < items; ++i) {
        char* name = XGetAtomName(dpy_, reinterpret_cast<Atom*>(data)[i]);
        out += std::string(out.empty() ? "" : " ") + name;
        XFree(name);
      }
    }
    if (data) XFree(data);
    return out;
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    std::string rest;
    bool finished = false;
  };

  Atom atom(const std::string& name) { return XInternAtom(dpy_, name.c_str(), False); }
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }

  void run() {
    for (;;) {
      {
        std::lock_guard l(lock_);
        while (XPending(dpy_) > 0) {
          XEvent event;
          XNextEvent(dpy_, &event);
          handle(event);
        }
      }
      pollfd fds[3] = {{stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {ConnectionNumber(dpy_), POLLIN, 0}};
      poll(fds, 3, -1);
      if (fds[0].revents) return;
      if (fds[1].revents) {
        uint64_t value = 0;
        [[maybe_unused]] auto n = read(wakeFd_, &value, sizeof value);
      }
    }
  }

  void handle(XEvent& event) {
    if (event.type == SelectionNotify) {
      notices_.push_back(event.xselection);
      noticed_.notify_all();
    } else if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
        const std::string chunk = it->rest.substr(0, offer_.incrChunk);
        it->rest.erase(0, chunk.size());
        XChangeProperty(dpy_, it->requestor, it->property, atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
        if (chunk.empty()) transfers_.erase(it);
        XFlush(dpy_);
        break;
      }
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    char* name = XGetAtomName(dpy_, request.target);
    const std::string target = name;
    XFree(name);
    auto form = std::find_if(offer_.forms.begin(), offer_.forms.end(),
                             [&target](const auto& f) { return f.first == target; });
    if (form != offer_.forms.end()) {
      if (offer_.incrChunk > 0) {
        XSelectInput(dpy_, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(form->second.size());
        XChangeProperty(dpy_, request.requestor, request.property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back({request.requestor, request.property, form->second});
      } else {
        XChangeProperty(dpy_, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(form->second.data()),
                        static_cast<int>(form->second.size()));
      }
      reply.xselection.property = request.property;
    }
    XSendEvent(dpy_, request.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0;
  int stopFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable noticed_;
  std::deque<XSelectionEvent> notices_;
  Offer offer_;
  std::vector<Transfer> transfers_;
};

}  // namespace tessaly::test

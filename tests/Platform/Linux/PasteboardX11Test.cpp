// The X11 clipboard backend on a private Xvfb, with a second X client of the
// test's own as the other side: a desktop program that copies and pastes.
#include <gtest/gtest.h>
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <algorithm>
#include <vector>
#include <mutex>
#include <thread>

#include "TessalyCore/Platform/Linux/PasteboardX11.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"

using namespace tessaly;

namespace {

bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Compares texts that may be long, saying only how they begin when not.
testing::AssertionResult same(const std::optional<std::string>& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << (got ? std::to_string(got->size()) + " bytes \"" + got->substr(0, 60) + "\""
                                             : std::string("nothing"))
                                     << " instead of " << want.size() << " bytes \"" << want.substr(0, 60) << "\"";
}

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

class PasteboardX11Test : public testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.ok()) TESSALY_SKIP_WITHOUT("no Xvfb: " + xvfb_.error());
    pasteboard_ = PasteboardX11::open(xvfb_.display());
    ASSERT_NE(pasteboard_, nullptr);
    peer_ = std::make_unique<ClipboardPeer>(xvfb_.display());
    ASSERT_TRUE(peer_->ok());
  }

  // The peer copies `offer`; waits until the host saw the change.
  void peerCopies(ClipboardPeer::Offer offer) {
    const int64_t before = pasteboard_->changeCount();
    peer_->own(std::move(offer));
    ASSERT_TRUE(eventually([&] { return pasteboard_->changeCount() > before; }));
  }

  // The host writes `text`; waits until the peer can paste it (the write
  // returns at once, the clipboard thread claims the clipboard after).
  void hostWrites(const std::string& text) {
    pasteboard_->writeText(text);
    ASSERT_TRUE(eventually([&] { return !peer_->owns() && peer_->paste() == std::optional<std::string>(text); }));
  }

  std::optional<std::string> hostReads(size_t limit = 100000) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = answer->get_future();
    pasteboard_->readText(limit, [answer](std::optional<std::string> text) { answer->set_value(std::move(text)); });
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
  }

  test::XvfbServer xvfb_{64, 64};
  std::unique_ptr<PasteboardX11> pasteboard_;
  std::unique_ptr<ClipboardPeer> peer_;
};

TEST_F(PasteboardX11Test, TextsTravelByteExactBothWays) {
  const std::string texts[] = {
      "Привет, мир",
      "你好，世界。日本語のテキスト",
      "emoji 👩‍💻 🇩🇪 ✨",
      std::string(100000, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    peerCopies({{{"UTF8_STRING", text}}});
    EXPECT_TRUE(same(hostReads(), text)) << "from the other program";

    hostWrites(text);
    EXPECT_TRUE(same(peer_->paste("UTF8_STRING"), text)) << "to the other program";
    EXPECT_TRUE(same(peer_->paste("text/plain;charset=utf-8"), text));
    EXPECT_TRUE(same(peer_->paste("TEXT"), text));
  }
  EXPECT_EQ(peer_->paste("TARGETS"), "TARGETS UTF8_STRING STRING TEXT text/plain;charset=utf-8");
  hostWrites("café ☕");
  EXPECT_EQ(peer_->paste("STRING"), "caf\xE9 ?") << "Latin-1, with what it cannot hold replaced";
  EXPECT_EQ(peer_->paste("image/png"), std::nullopt) << "other forms are refused";
}

TEST_F(PasteboardX11Test, ReadsTheFormsOwnersOffer) {
  struct Case {
    const char* name;
    ClipboardPeer::Offer offer;
    size_t limit;
    std::optional<std::string> text;
  };
  const std::string big(30000, 'i');
  const Case cases[] = {
      {"INCR in chunks", {{{"UTF8_STRING", big}}, 4096}, 100000, big},
      {"INCR past the limit", {{{"UTF8_STRING", big}}, 4096}, 20000, std::nullopt},
      {"one property past the limit", {{{"UTF8_STRING", big}}}, 29999, std::nullopt},
      {"an image only", {{{"image/png", "\x89PNG\r\n"}}}, 100000, std::nullopt},
      {"STRING alone, as Latin-1", {{{"STRING", "caf\xE9"}}}, 100000, "café"},
      {"UTF-8 preferred over STRING", {{{"STRING", "latin"}, {"UTF8_STRING", "utf-8 ✓"}}}, 100000, "utf-8 ✓"},
      {"invalid UTF-8 replaced", {{{"UTF8_STRING", "a\xFF" "b"}}}, 100000, "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peerCopies(c.offer);
    EXPECT_EQ(hostReads(c.limit), c.text);
  }
}

TEST_F(PasteboardX11Test, OwnWritesCountOnceAndAreNeverSeenAsChanges) {
  const int64_t start = pasteboard_->changeCount();
  EXPECT_EQ(pasteboard_->writeText("one"), start + 1);
  EXPECT_EQ(pasteboard_->writeText("two"), start + 2);
  // The writes are made in turn on the clipboard thread: once the peer
  // pastes the second, the host has seen the server's notices of its own
  // claims, which came before the peer's request.
  EXPECT_TRUE(eventually([&] { return peer_->paste() == std::optional<std::string>("two"); }));
  EXPECT_EQ(pasteboard_->changeCount(), start + 2);
  EXPECT_EQ(hostReads(), "two") << "the host reads its own text without asking the server";

  peerCopies({{{"UTF8_STRING", "theirs"}}});
  EXPECT_EQ(pasteboard_->changeCount(), start + 3);
  EXPECT_EQ(hostReads(), "theirs");
}

TEST_F(PasteboardX11Test, AnOwnerThatNeverAnswersGivesNothingInABoundedTime) {
  // A window of the peer's that owns the clipboard but whose program is
  // gone from the conversation: its owner never answers.
  Display* silent = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(silent, nullptr);
  Window w = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  const int64_t before = pasteboard_->changeCount();
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), w, CurrentTime);
  XSync(silent, False);
  ASSERT_TRUE(eventually([&] { return pasteboard_->changeCount() > before; }));
  EXPECT_EQ(hostReads(), std::nullopt);
  XCloseDisplay(silent);
}

}  // namespace

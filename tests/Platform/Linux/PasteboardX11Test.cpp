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

#include "TessalyLinux/PasteboardX11.h"
#include "TestSupport/ClipboardPeer.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"

using namespace tessaly;
using tessaly::test::ClipboardPeer;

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

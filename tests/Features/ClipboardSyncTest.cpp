// The clipboard exchange over a clipboard played by the test, in virtual
// time: what travels, what is dropped, and that nothing echoes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TessalyCore/Features/ClipboardSync.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakePasteboard.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

using Texts = std::vector<std::string>;

struct Bench {
  VirtualDispatcher dispatcher;
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::shared_ptr<ClipboardSync> sync;
  Texts sent;

  Bench() { sync = ClipboardSync::make(pasteboard, dispatcher.main()); }
  void start() {
    sync->start([this](const std::string& text) { sent.push_back(text); });
  }
  void copy(std::optional<std::string> text) { pasteboard->copyLocally(std::move(text)); }
  void remote(const std::string& text) { sync->setFromRemote(text); }
  void tick() { dispatcher.advance(ClipboardSync::pollInterval); }
};

std::string bytes(size_t n) { return std::string(n, 'a'); }
std::string twoByteCharacters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";  // é
  return s;
}

TEST(ClipboardSync, CarriesAcceptableTextsBothWaysAndNeverEchoes) {
  const std::string withNul("a\0b", 3);
  struct Case {
    const char* name;
    std::function<void(Bench&)> script;  // runs after start()
    Texts sent;                          // to the viewer
    Texts written;                       // onto the clipboard
  };
  const Case cases[] = {
      {"100000 bytes travel to the viewer", [](Bench& b) { b.copy(bytes(100000)); b.tick(); }, {bytes(100000)}, {}},
      {"100001 bytes do not", [](Bench& b) { b.copy(bytes(100001)); b.tick(); }, {}, {}},
      {"50000 two-byte characters are 100000 bytes",
       [](Bench& b) { b.copy(twoByteCharacters(50000)); b.tick(); }, {twoByteCharacters(50000)}, {}},
      {"one more is too many", [](Bench& b) { b.copy(twoByteCharacters(50000) + "a"); b.tick(); }, {}, {}},
      {"100000 bytes from the viewer are written", [](Bench& b) { b.remote(bytes(100000)); }, {}, {bytes(100000)}},
      {"100001 bytes from the viewer are not", [](Bench& b) { b.remote(bytes(100001)); }, {}, {}},
      {"50000 two-byte characters from the viewer are written",
       [](Bench& b) { b.remote(twoByteCharacters(50000)); }, {}, {twoByteCharacters(50000)}},
      {"empty text is dropped both ways",
       [](Bench& b) { b.copy(""); b.tick(); b.remote(""); }, {}, {}},
      {"text with NUL is dropped both ways",
       [withNul](Bench& b) { b.copy(withNul); b.tick(); b.remote(withNul); }, {}, {}},
      {"the viewer's text does not come back",
       [](Bench& b) { b.remote("from the viewer"); b.tick(); b.tick(); }, {}, {"from the viewer"}},
      {"a refused text leaves a later copy to be sent",
       [](Bench& b) { b.remote(""); b.copy("local"); b.tick(); }, {"local"}, {}},
      {"an image sends nothing, the text after it is sent",
       [](Bench& b) { b.copy(std::nullopt); b.tick(); b.copy("text"); b.tick(); }, {"text"}, {}},
      {"the same text copied twice is sent twice",
       [](Bench& b) { b.copy("again"); b.tick(); b.copy("again"); b.tick(); }, {"again", "again"}, {}},
      {"a local copy overwritten by the viewer's text before the poll is never sent",
       [](Bench& b) { b.copy("local"); b.remote("remote"); b.tick(); }, {}, {"remote"}},
      {"nothing is sent after stop, and the viewer's text is still written",
       [](Bench& b) { b.sync->stop(); b.copy("local"); b.tick(); b.remote("remote"); b.tick(); }, {}, {"remote"}},
      {"a restart sends only what comes after it",
       [](Bench& b) { b.copy("before"); b.start(); b.tick(); b.copy("after"); b.tick(); }, {"after"}, {}},
      {"a read still out when the viewer's text comes is dropped",
       [](Bench& b) {
         b.pasteboard->holdReads = true;
         b.copy("local");
         b.tick();
         b.remote("remote");
         b.pasteboard->answerReads();
         b.tick();
       },
       {}, {"remote"}},
      {"a read still out at stop is dropped",
       [](Bench& b) {
         b.pasteboard->holdReads = true;
         b.copy("local");
         b.tick();
         b.sync->stop();
         b.pasteboard->answerReads();
         b.tick();
       },
       {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.start();
    c.script(b);
    b.dispatcher.runUntilIdle();
    EXPECT_EQ(b.sent, c.sent);
    EXPECT_EQ(b.pasteboard->written, c.written);
  }
}

TEST(ClipboardSync, TextOnTheClipboardAtStartIsNotSentAndAQuietPollReadsNothing) {
  Bench b;
  b.copy("already there");
  b.start();
  for (int i = 0; i < 4; ++i) b.tick();
  EXPECT_EQ(b.pasteboard->reads, 0) << "an unchanged count reads nothing";
  EXPECT_TRUE(b.sent.empty());

  b.copy("next");
  b.tick();
  EXPECT_EQ(b.sent, Texts{"next"});
  EXPECT_EQ(b.pasteboard->reads, 1);
  EXPECT_EQ(b.pasteboard->lastLimit, ClipboardSync::maxBytes);
  b.tick();
  EXPECT_EQ(b.pasteboard->reads, 1) << "the change was consumed";
}

TEST(ClipboardSync, TicksOfAGoneObjectDoNothing) {
  VirtualDispatcher dispatcher;
  auto pasteboard = std::make_shared<FakePasteboard>();
  auto sync = ClipboardSync::make(pasteboard, dispatcher.main());
  int sent = 0;
  sync->start([&sent](const std::string&) { ++sent; });
  pasteboard->holdReads = true;
  pasteboard->copyLocally("x");
  dispatcher.advance(ClipboardSync::pollInterval);
  sync.reset();
  pasteboard->answerReads();
  pasteboard->copyLocally("y");
  dispatcher.advance(ClipboardSync::pollInterval * 3);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(pasteboard->reads, 1);
}

}  // namespace

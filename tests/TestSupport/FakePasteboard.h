#pragma once
// A clipboard played by the test: a change count, the text on it (nothing:
// something without a text form, such as an image), the texts written to
// it, and how often and with which limit it was read. Reads answer the
// contents whatever the limit (so the reader's own checks show), at once,
// or when answerReads() is called while holdReads is set. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Platform/Pasteboard.h"

namespace tessaly::test {

class FakePasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override { return count; }

  void readText(size_t limit, std::function<void(std::optional<std::string>)> done) override {
    ++reads;
    lastLimit = limit;
    if (holdReads) {
      held.push_back(std::move(done));
      return;
    }
    done(contents);
  }

  int64_t writeText(const std::string& text) override {
    written.push_back(text);
    contents = text;
    return ++count;
  }

  // Someone at the computer copies `text` (nothing: an image).
  void copyLocally(std::optional<std::string> text) {
    contents = std::move(text);
    ++count;
  }

  // Answers the held reads with what is on the clipboard now.
  void answerReads() {
    auto waiting = std::move(held);
    held.clear();
    for (auto& done : waiting) done(contents);
  }

  int64_t count = 0;
  std::optional<std::string> contents;
  std::vector<std::string> written;
  int reads = 0;
  size_t lastLimit = 0;
  bool holdReads = false;

 private:
  std::vector<std::function<void(std::optional<std::string>)>> held;
};

}  // namespace tessaly::test

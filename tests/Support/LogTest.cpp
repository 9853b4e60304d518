#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "TessalyCore/Support/Log.h"
#include "TestSupport/LogCapture.h"

using namespace tessaly;

TEST(Log, HandsEveryLineToTheUploaderWithItsLevelWord) {
  test::LogCapture capture;
  Log::info("started");
  Log::warn("slow");
  Log::error("broken");
  Log::info("");
  Log::line("a", "error");
  Log::line("b", "warn");
  Log::line("c", "Error");
  Log::line("d", "WARN");
  Log::line("e", "");
  Log::line("f", "debug");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : capture.entries()) got.emplace_back(e.line, e.level);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"started", "info"}, {"slow", "warn"}, {"broken", "error"}, {"", "info"}, {"a", "error"},
      {"b", "warn"},       {"c", "info"},    {"d", "info"},       {"e", "info"}, {"f", "info"}};
  EXPECT_EQ(got, expected);
}

TEST(Log, UploaderCanBeReplacedWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop) Log::info("busy line");
    });
  }
  auto before = Log::uploader();
  // Every uploader attached in turn receives the writers' lines while it is
  // attached; the bound only keeps a fault from hanging the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int served = 0;
  for (int i = 0; i < 200; ++i) {
    test::LogCapture capture;
    while (!capture.contains("busy line") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (capture.contains("busy line")) ++served;
  }
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(served, 200);
  EXPECT_EQ(Log::uploader(), before);  // each capture put back the one it replaced
}

// Logging runs in catch blocks and noexcept code: a throwing uploader must
// not turn a log line into an exception, nor into the end of the process.
TEST(Log, NeverThrowsWhenTheUploaderThrows) {
  static_assert(noexcept(Log::info("")) && noexcept(Log::warn("")) && noexcept(Log::error("")) &&
                noexcept(Log::line("", "")));
  struct Throwing final : LogLineReceiver {
    std::atomic<int> calls{0};
    bool add(const std::string&, const std::optional<std::string>&) override {
      ++calls;
      throw std::runtime_error("the queue is broken");
    }
  };
  auto before = Log::uploader();
  auto throwing = std::make_shared<Throwing>();
  Log::setUploader(throwing);
  EXPECT_NO_THROW(Log::info("one"));
  EXPECT_NO_THROW(Log::warn("two"));
  EXPECT_NO_THROW(Log::error("three"));
  EXPECT_NO_THROW(Log::line("four", "warn"));
  Log::setUploader(before);
  EXPECT_EQ(throwing->calls, 4);
}

TEST(Log, NoUploaderMeansSystemLogOnly) {
  auto before = Log::uploader();
  Log::setUploader(nullptr);
  Log::info("nobody listens");
  EXPECT_EQ(Log::uploader(), nullptr);
  Log::setUploader(before);
}

TEST(Log, WritesEveryLineToTheInstalledSinkWithItsLevel) {
  struct RecordingSink : LogSink {
    std::mutex lock;
    std::vector<std::pair<Level, std::string>> lines;
    void write(Level level, std::string_view line) override {
      std::lock_guard hold(lock);
      lines.emplace_back(level, std::string(line));
    }
  };
  auto sink = std::make_shared<RecordingSink>();
  auto before = Log::sink();
  Log::setSink(sink);
  test::LogCapture capture;
  Log::info("one");
  Log::warn("two");
  Log::line("three", "error");
  Log::setSink(nullptr);
  Log::info("not written");
  // A sink that throws loses its line, not the uploader's.
  struct Throwing final : LogSink {
    void write(Level, std::string_view) override { throw std::runtime_error("the journal is gone"); }
  };
  Log::setSink(std::make_shared<Throwing>());
  Log::info("still uploaded");
  Log::setSink(before);
  using Level = LogSink::Level;
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::info, "one"}, {Level::warn, "two"}, {Level::error, "three"}};
  EXPECT_EQ(sink->lines, expected);
  ASSERT_EQ(capture.entries().size(), 5u);
  EXPECT_EQ(capture.entries().back().line, "still uploaded");
}

TEST(Log, ControlCharactersReachEveryDestinationEscapedSoNoLineIsForged) {
  struct RecordingSink : LogSink {
    std::mutex lock;
    std::vector<std::string> lines;
    void write(Level, std::string_view line) override {
      std::lock_guard hold(lock);
      lines.emplace_back(line);
    }
  };
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"evil\nERROR forged line", "evil\\nERROR forged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\x07" "esc\x1b[31m del\x7f", 22), "nul\\x00bell\\x07esc\\x1b[31m del\\x7f"},
      {"next line\xc2\x85here", "next line\\u0085here"},
      {"caf\xc3\xa9 \xe2\x80\x94 plain", "caf\xc3\xa9 \xe2\x80\x94 plain"},  // printable UTF-8 stays
      {"a \\n stays", "a \\n stays"},
  };
  auto sink = std::make_shared<RecordingSink>();
  auto before = Log::sink();
  Log::setSink(sink);
  test::LogCapture capture;
  for (const auto& c : cases) Log::warn(c.text);
  Log::setSink(before);
  ASSERT_EQ(sink->lines.size(), std::size(cases));
  ASSERT_EQ(capture.entries().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(sink->lines[i], cases[i].written) << i;
    EXPECT_EQ(capture.entries()[i].line, cases[i].written) << i;
  }
}

#include <gtest/gtest.h>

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
  for (int i = 0; i < 200; ++i) {
    test::LogCapture capture;
  }
  stop = true;
  for (auto& t : writers) t.join();
  SUCCEED();
}

TEST(Log, NoUploaderMeansSystemLogOnly) {
  auto before = Log::uploader();
  Log::setUploader(nullptr);
  Log::info("nobody listens");
  EXPECT_EQ(Log::uploader(), nullptr);
  Log::setUploader(before);
}

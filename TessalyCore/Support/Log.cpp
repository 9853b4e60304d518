#include "TessalyCore/Support/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessaly {

namespace {

using Level = LogSink::Level;

std::atomic<bool>& echoFlag() {
  static std::atomic<bool> echo{[] {
    const char* env = std::getenv("TESSALY_LOG_STDERR");
    return env && std::string_view(env) == "1";
  }()};
  return echo;
}

std::atomic<std::shared_ptr<LogSink>>& sinkSlot() {
  static std::atomic<std::shared_ptr<LogSink>> slot;
  return slot;
}

std::atomic<std::shared_ptr<LogLineReceiver>>& uploaderSlot() {
  static std::atomic<std::shared_ptr<LogLineReceiver>> slot;
  return slot;
}

// Each destination on its own: a failure of one (memory, or a sink or an
// uploader that throws) leaves the others, and nothing leaves the log.
void emit(Level level, std::string_view line) noexcept {
  try {
    if (auto sink = sinkSlot().load()) sink->write(level, line);
  } catch (...) {
  }
  if (echoFlag().load(std::memory_order_relaxed)) {
    const char* word = level == Level::info ? "info" : level == Level::warn ? "warn" : "error";
    std::fprintf(stderr, "[%s] %.*s\n", word, static_cast<int>(line.size()), line.data());
  }
  try {
    if (auto up = uploaderSlot().load()) {
      static const std::string words[] = {"info", "warn", "error"};
      up->add(std::string(line), words[static_cast<int>(level)]);
    }
  } catch (...) {
  }
}

}  // namespace

void Log::info(std::string_view line) noexcept { emit(Level::info, line); }
void Log::warn(std::string_view line) noexcept { emit(Level::warn, line); }
void Log::error(std::string_view line) noexcept { emit(Level::error, line); }

void Log::line(std::string_view text, std::string_view level) noexcept {
  if (level == "error") {
    error(text);
  } else if (level == "warn") {
    warn(text);
  } else {
    info(text);
  }
}

std::shared_ptr<LogSink> Log::sink() { return sinkSlot().load(); }
void Log::setSink(std::shared_ptr<LogSink> sink) { sinkSlot().store(std::move(sink)); }

std::shared_ptr<LogLineReceiver> Log::uploader() { return uploaderSlot().load(); }
void Log::setUploader(std::shared_ptr<LogLineReceiver> uploader) { uploaderSlot().store(std::move(uploader)); }
void Log::setEchoToStderr(bool on) { echoFlag() = on; }

}  // namespace tessaly

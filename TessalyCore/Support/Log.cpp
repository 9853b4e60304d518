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

// The line with its control characters written as escapes (\n, \r, \t,
// \xHH; C1 controls of UTF-8 as \u00HH), so that no text taken from outside
// can end a line and forge the next one. Nothing to escape: no copy.
bool needsEscape(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::string escaped(std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size() + 16);
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
      const auto code = static_cast<unsigned char>(line[++i]);
      out += "\\u00";
      out += hex[code >> 4];
      out += hex[code & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Each destination on its own: a failure of one (memory, or a sink or an
// uploader that throws) leaves the others, and nothing leaves the log.
void emit(Level level, std::string_view text) noexcept {
  std::string safe;
  std::string_view line = text;
  if (needsEscape(text)) {
    try {
      safe = escaped(text);
    } catch (...) {
      return;  // no memory for the escaped copy: the line is dropped, never written as it came
    }
    line = safe;
  }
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

#include "TessalyCore/Support/Log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessaly {

namespace {

enum class Level { info, warn, error };

struct SystemLog {
  bool journal = false;
  std::atomic<bool> echo{false};

  SystemLog() {
    journal = access("/run/systemd/journal/socket", W_OK) == 0;
    if (!journal) openlog(Log::subsystem, LOG_PID | LOG_NDELAY, LOG_USER);
    const char* env = std::getenv("TESSALY_LOG_STDERR");
    echo = env && std::string_view(env) == "1";
  }

  void write(Level level, std::string_view line) {
    int priority = level == Level::info ? LOG_INFO : LOG_ERR;
    std::string text(line);
    if (journal) {
      sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s", "tessaly",
                      "TESSALY_SUBSYSTEM=%s", Log::subsystem, "TESSALY_CATEGORY=%s", Log::category, nullptr);
    } else {
      syslog(priority, "%s", text.c_str());
    }
    if (echo.load(std::memory_order_relaxed)) {
      const char* word = level == Level::info ? "info" : level == Level::warn ? "warn" : "error";
      std::fprintf(stderr, "[%s] %s\n", word, text.c_str());
    }
  }
};

SystemLog& systemLog() {
  static SystemLog log;  // created once, safely, on the first line
  return log;
}

std::atomic<std::shared_ptr<LogLineReceiver>>& uploaderSlot() {
  static std::atomic<std::shared_ptr<LogLineReceiver>> slot;
  return slot;
}

// Each destination on its own: a failure of one (memory, or an uploader
// that throws) leaves the other, and nothing leaves the log.
void emit(Level level, std::string_view line) noexcept {
  try {
    systemLog().write(level, line);
  } catch (...) {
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

std::shared_ptr<LogLineReceiver> Log::uploader() { return uploaderSlot().load(); }
void Log::setUploader(std::shared_ptr<LogLineReceiver> uploader) { uploaderSlot().store(std::move(uploader)); }
void Log::setEchoToStderr(bool on) { systemLog().echo = on; }

}  // namespace tessaly

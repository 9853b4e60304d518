#pragma once
// The process-wide log. Every line goes to the system log the application
// installed (LogSink.h; on Linux journald, or syslog where journald is not
// running, with the subsystem "org.tessaly.host" and category "host"), then
// to the uploader when one is attached. Without a sink, lines reach only the
// uploader and, when echoing, standard error.
//
// Callable from any thread, and from catch blocks and noexcept code: logging
// never throws (a line that cannot be written, or that the sink or the
// uploader refuses by throwing, is dropped there). Every destination gets
// the line with its control characters escaped ("\n" for a line feed,
// "\x1b", "\u0085"...), so one call writes exactly one line whatever text
// it carries. Lines must never carry secrets: no
// passwords, nonces, proofs, tokens, setup codes or URLs with credentials.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Support/LogSink.h"

namespace tessaly {

// Receives every logged line after the system log (the log uploader).
class LogLineReceiver {
 public:
  virtual ~LogLineReceiver() = default;
  // Returns whether the line was queued; the log ignores the answer.
  virtual bool add(const std::string& line, const std::optional<std::string>& level) = 0;
};

struct Log {
  static constexpr const char* subsystem = "org.tessaly.host";
  static constexpr const char* category = "host";

  static void info(std::string_view line) noexcept;
  static void warn(std::string_view line) noexcept;   // error level in the system log
  static void error(std::string_view line) noexcept;
  // "error" and "warn" select those levels (exact comparison); anything else is info.
  static void line(std::string_view line, std::string_view level) noexcept;

  // The installed system log; safe to read and replace while other threads log.
  static std::shared_ptr<LogSink> sink();
  static void setSink(std::shared_ptr<LogSink> sink);

  // The attached uploader; safe to read and replace while other threads log.
  static std::shared_ptr<LogLineReceiver> uploader();
  static void setUploader(std::shared_ptr<LogLineReceiver> uploader);

  // Also write every line to standard error (on by default when
  // TESSALY_LOG_STDERR is "1").
  static void setEchoToStderr(bool on);
};

}  // namespace tessaly

#pragma once
// The system log behind the process-wide log (Log.h): every line is written
// here first. The platform provides it (on Linux journald, or syslog where
// journald is not running: TessalyLinux/LogSinkJournald) and the
// application installs it at start-up with Log::setSink.

#include <string_view>

namespace tessaly {

class LogSink {
 public:
  enum class Level { info, warn, error };

  virtual ~LogSink() = default;
  // Called from any thread, also from several at once; must not log.
  virtual void write(Level level, std::string_view line) = 0;
};

}  // namespace tessaly

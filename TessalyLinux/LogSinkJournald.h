#pragma once
// The system log of a Linux host: journald with the fields
// TESSALY_SUBSYSTEM and TESSALY_CATEGORY (Log::subsystem, Log::category),
// or syslog under the identifier Log::subsystem where journald is not
// running (its socket is not writable when the sink is made). Warnings and
// errors are written at the error priority, the rest at info.

#include "TessalyCore/Support/LogSink.h"

namespace tessaly {

class LogSinkJournald final : public LogSink {
 public:
  LogSinkJournald();
  void write(Level level, std::string_view line) override;

 private:
  bool journal_ = false;
};

}  // namespace tessaly

#include "TessalyLinux/LogSinkJournald.h"

#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>

#include "TessalyCore/Support/Log.h"

namespace tessaly {

LogSinkJournald::LogSinkJournald() : journal_(access("/run/systemd/journal/socket", W_OK) == 0) {
  if (!journal_) openlog(Log::subsystem, LOG_PID | LOG_NDELAY, LOG_USER);
}

void LogSinkJournald::write(Level level, std::string_view line) {
  int priority = level == Level::info ? LOG_INFO : LOG_ERR;
  std::string text(line);
  if (journal_) {
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=%s", "tessaly",
                    "TESSALY_SUBSYSTEM=%s", Log::subsystem, "TESSALY_CATEGORY=%s", Log::category, nullptr);
  } else {
    syslog(priority, "%s", text.c_str());
  }
}

}  // namespace tessaly

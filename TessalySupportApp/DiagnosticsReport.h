#pragma once
// The plain-text report "Copy diagnostics" puts on the clipboard: the
// system, the permissions, the displays and the host's capture figures.
// Absent values print as fixed words; building it never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/WebRTC/PeerStats.h"

namespace tessaly {
class DisplayServer;
}

namespace tessaly::support {

class SupportHost;

struct DiagnosticsReport {
  static constexpr size_t maxDisplays = 8;

  struct Facts {
    std::string os;
    std::string model;
    std::string architecture;
    bool screenNow = false;
    bool screenAtLaunch = false;
    bool accessibilityNow = false;
    bool started = false;
    bool connected = false;
  };

  // The architecture words of this build.
  static std::string buildArchitecture();
  // Lines 1 to 8: everything but the video sender's figures.
  static std::string head(const Facts& facts, DisplayServer* displays, const SupportHost* host);
  // The host's capture detail as the person reads it: the capture path in
  // this system's words rather than its name on the wire.
  static std::string captureText(const std::string& detail);
  // The video sender's lines, from the host's progress callback.
  static std::string tail(int64_t framesPushed, const std::optional<PeerStats::VideoSendStats>& stats);
};

}  // namespace tessaly::support

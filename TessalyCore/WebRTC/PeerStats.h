#pragma once
// Statistics of a peer connection as the link diagnostics read them.
//
// webrtcbin names its statistics apart from the browser's and leaves some
// out. `rawStats` turns its report into the browser's (W3C) names; what it
// lacks stays absent and reads as "?" downstream. Two things are filled in
// from what the session knows: the candidate pair webrtcbin reports is the
// one its ICE transport selected, and the available outgoing bitrate is the
// session's own estimate. webrtcbin gives that pair no byte counts either:
// it is given what the session counts, the video RTP bytes sent (from the
// report's outbound streams) plus the data channels' payload both ways.
// Packet headers (UDP, SRTP, SCTP, DTLS, ICE checks) are not counted, so
// the figures run somewhat below what went over the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessalyCore/Platform/PeerConnection.h"
#include "TessalyCore/WebRTC/LinkLog.h"

namespace tessaly {

struct PeerStats {
  // Send statistics of the first outbound video stream of a report.
  struct VideoSendStats {
    int64_t framesEncoded = 0;
    int64_t bytesSent = 0;
    std::string codec = "?";
    std::string encoder = "?";
    std::string size = "?";
    std::string limit = "?";
    bool operator==(const VideoSendStats&) const = default;
  };

  // What the session knows that the report may lack.
  struct Own {
    std::optional<double> availableBitrate;
    std::optional<double> dataBytesSent;
    std::optional<double> dataBytesReceived;
  };
  static std::vector<LinkLog::RawStat> rawStats(const std::vector<StatsEntry>& report, const Own& own);
  static std::vector<LinkLog::RawStat> rawStats(const std::vector<StatsEntry>& report,
                                                std::optional<double> estimatedBitrate) {
    return rawStats(report, Own{estimatedBitrate, std::nullopt, std::nullopt});
  }

  static std::optional<VideoSendStats> videoSendStats(const std::vector<LinkLog::RawStat>& report);
  static std::optional<double> availableBitrate(const std::vector<LinkLog::RawStat>& report);
  // The "QZ-STATS " lines, one per outbound video stream.
  static std::vector<std::string> debugLines(const std::vector<LinkLog::RawStat>& report);
  // The "rtc: " line for one framework log message, or nothing when the
  // message is not about codecs or encoders.
  static std::optional<std::string> rtcLine(std::string_view message);

  // A statistic's value as text: strings as they are, numbers in plain
  // decimal (C locale), "?" when missing.
  static std::string text(const LinkLog::RawStat& stat, const char* key);
};

}  // namespace tessaly

#pragma once
// Link diagnostics of a viewer's peer connection: a statistics report reduced
// to a snapshot (pairs, candidates, outbound video, the viewer's loss and
// round trip), the queries the diagnostics need, and the builders of the
// "link: " log lines. Everything here is a plain value or a pure function.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct LinkLog {
  // One statistic of a report: numbers (and Booleans) as JSON numbers/Booleans, texts as strings.
  struct RawStat {
    std::string id;
    std::string type;
    std::map<std::string, json::Value> values;
  };

  struct Candidate {
    std::optional<std::string> kind;   // "host", "srflx", "prflx", "relay"
    std::optional<std::string> proto;  // "udp", "tcp", ...
    bool operator==(const Candidate&) const = default;
  };

  struct Pair {
    std::optional<std::string> state;
    bool nominated = false;
    bool selected = false;
    std::optional<int64_t> requestsSent;
    std::optional<int64_t> responsesReceived;
    std::optional<double> roundTrip;  // seconds
    std::optional<double> bytesSent;
    std::optional<double> bytesReceived;
    Candidate local;
    Candidate remote;
    bool operator==(const Pair&) const = default;
  };

  struct VideoOut {
    std::optional<double> bytesSent;
    std::optional<double> framesPerSecond;
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<double> totalEncodeTime;  // seconds
    std::optional<double> framesEncoded;
    bool operator==(const VideoOut&) const = default;
  };

  // What the viewer reports about its own playback, in milliseconds; only
  // plausible values (finite, 0 to 60000) are kept.
  struct ViewerStats {
    ViewerStats(std::optional<double> buffer, std::optional<double> decode);
    std::optional<double> buffer;
    std::optional<double> decode;
    bool operator==(const ViewerStats&) const = default;
  };

  struct Snapshot {
    Snapshot() = default;
    explicit Snapshot(const std::vector<RawStat>& stats);

    // The number rule: finite numbers (Booleans as 1 or 0), or texts that
    // read whole as one finite C-locale number; anything else is absent.
    static std::optional<double> number(const json::Value* value);

    std::vector<Pair> pairs;
    std::vector<VideoOut> video;
    std::optional<double> lossFraction;
    std::optional<double> remoteRoundTrip;  // seconds
    bool operator==(const Snapshot&) const = default;
  };

  struct Checks {
    int64_t sent = 0;
    int64_t answered = 0;
    bool operator==(const Checks&) const = default;
  };

  // Tally of the host's own candidates of one session.
  struct Counts {
    int64_t host = 0;
    int64_t srflx = 0;
    int64_t relay = 0;
    int64_t udp = 0;
    int64_t tcp = 0;
    void add(const std::optional<std::string>& line);
    static std::optional<std::string> proto(const std::optional<std::string>& line);
    bool operator==(const Counts&) const = default;
  };

  // The public addresses seen on one side: the first IPv4 and the first IPv6.
  struct Addresses {
    std::vector<std::string> list;
    void add(const std::optional<std::string>& line);
    std::string text() const;
    bool empty() const { return list.empty(); }
    bool operator==(const Addresses&) const = default;
  };

  // State of the periodic statistics line of one viewer link.
  class Rate {
   public:
    explicit Rate(double startedAt) : lastAt(startedAt) {}
    struct Line {
      std::string text;
      bool warn = false;
    };
    // `at` in seconds on the caller's clock.
    std::optional<Line> line(const Snapshot& snapshot, double at, const std::optional<ViewerStats>& viewer,
                             const std::optional<std::string>& capture);

    double lastBytes = 0;
    double lastAt = 0;

   private:
    std::optional<std::pair<double, double>> lastEncode_;  // (seconds, frames)
  };

  static const std::vector<std::pair<std::string, std::string>>& stepOrder();

  static std::optional<Pair> selectedPair(const Snapshot& snapshot);
  static std::string routeKind(const Pair& pair);
  static std::optional<Checks> checks(const Snapshot& snapshot);

  static std::string seconds(double value);
  static std::optional<std::string> stateLine(const std::string& state, double seconds);
  static std::optional<std::string> stepsLine(const std::map<std::string, double>& steps);
  static std::string gatheringLine(double seconds, const Counts& counts);
  static std::optional<std::string> candidatesLine(const std::map<std::string, double>& firstSeen);
  static std::optional<std::string> routeLine(const Pair& pair);

  static std::string candidateKey(const std::string& kind, const std::optional<std::string>& serverUrl);
  static std::optional<std::string> publicAddress(const std::optional<std::string>& line);
  static std::vector<std::string> addressLines(const Addresses& own, const Addresses& other);
  static std::optional<std::string> watcherAddressLine(const Addresses& addresses, const std::string& place);
};

}  // namespace tessaly

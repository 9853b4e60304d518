#pragma once
// The host's own estimate of the outgoing bitrate a viewer's link allows, in
// place of a bandwidth estimate the WebRTC implementation does not give
// (webrtcbin has none). It is fed once a second with what the connection's
// statistics tell: the viewer's loss and round-trip reports and the NACK and
// key-frame requests it sent, and the bytes actually sent.
//
// Rules, per sample:
// - loss: the larger of the loss fraction the viewer last reported (only
//   when a new report came in) and the share of sent packets the viewer
//   asked to resend (NACKs);
// - loss over 10%: the target drops by half the loss (20% loss -> -10%);
// - round-trip time over 250 ms above the lowest seen (a queue builds up):
//   the target drops by 15%;
// - loss under 2% and no new key-frame request: the target rises by 8%, but
//   while the encoder sends much less than the target (a still screen) it
//   rises no further than twice the bitrate sent or the start bitrate;
// - except that while the viewer reports no loss at all (a report is there,
//   its loss fraction is 0, its lost-packet total did not grow, and nothing
//   was asked to be resent), the target probes upward at the same 8% up to
//   twice the start bitrate even on a still screen. Without it an estimate
//   cut by an episode of loss could never climb back above what a quiet
//   screen sends, and a link once judged slow would stay slow;
// - otherwise it holds. The target always stays within [minimum, maximum].
//
// An estimate that does not follow what is sent leaves out the still-screen
// limit: it rises by the same 8% whenever the link shows no trouble. That is
// the estimate of the link itself, as the slow-link watch wants it; the
// encoder's target follows what is sent, so that it does not run far ahead
// of a quiet screen.
// A plain value: the owner serialises the calls.

#include <cstdint>
#include <optional>

namespace tessaly {

class BandwidthEstimator {
 public:
  // Cumulative counters and the latest report values of the video senders.
  struct Sample {
    double seconds = 0;  // monotonic time of the sample, seconds
    int64_t bytesSent = 0;
    int64_t packetsSent = 0;
    int64_t nackCount = 0;
    int64_t pliCount = 0;
    // From the viewer's latest receiver report.
    std::optional<double> fractionLost;
    std::optional<int64_t> packetsLost;
    std::optional<double> roundTripSeconds;
  };

  static constexpr double increaseFactor = 1.08;
  static constexpr double heavyLoss = 0.10;
  static constexpr double lightLoss = 0.02;
  static constexpr double queueDelaySeconds = 0.25;
  static constexpr double delayBackoff = 0.85;
  // How far above the start bitrate a clean link is probed on a still screen.
  static constexpr double probeCeiling = 2.0;

  // Sets the limits and restarts the estimate at `current` (bits per second);
  // with `followsSending` false the still-screen limit is left out.
  void configure(int64_t minimum, int64_t current, int64_t maximum, bool followsSending = true);
  bool isConfigured() const { return configured_; }
  int64_t target() const { return target_; }
  int64_t minimum() const { return minimum_; }
  int64_t maximum() const { return maximum_; }

  // Takes one sample and returns the new target.
  int64_t update(const Sample& sample);

 private:
  bool configured_ = false;
  bool followsSending_ = true;
  int64_t minimum_ = 0;
  int64_t start_ = 0;
  int64_t maximum_ = 0;
  int64_t target_ = 0;
  std::optional<Sample> previous_;
  std::optional<double> minRtt_;
};

}  // namespace tessaly

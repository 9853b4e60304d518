#include "TessalyCore/WebRTC/BandwidthEstimator.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

void BandwidthEstimator::configure(int64_t minimum, int64_t current, int64_t maximum, bool followsSending) {
  followsSending_ = followsSending;
  minimum_ = std::max<int64_t>(0, minimum);
  maximum_ = std::max(minimum_, maximum);
  start_ = std::clamp(current, minimum_, maximum_);
  target_ = start_;
  configured_ = true;
}

int64_t BandwidthEstimator::update(const Sample& s) {
  if (!configured_) return target_;
  if (!previous_) {
    previous_ = s;
    if (s.roundTripSeconds && *s.roundTripSeconds > 0) minRtt_ = *s.roundTripSeconds;
    return target_;
  }
  const Sample& p = *previous_;
  const double elapsed = s.seconds - p.seconds;
  if (elapsed <= 0) return target_;

  const int64_t packets = std::max<int64_t>(0, s.packetsSent - p.packetsSent);
  const int64_t nacks = std::max<int64_t>(0, s.nackCount - p.nackCount);
  const bool keyFrameAsked = s.pliCount > p.pliCount;
  const double sentBps = static_cast<double>(std::max<int64_t>(0, s.bytesSent - p.bytesSent)) * 8.0 / elapsed;

  double loss = packets > 0 ? std::min(1.0, static_cast<double>(nacks) / static_cast<double>(packets)) : 0.0;
  // A receiver report counts only when it is new: the lost-packet total moved
  // or the reported fraction changed.
  const bool newReport = s.packetsLost != p.packetsLost || s.fractionLost != p.fractionLost;
  if (newReport && s.fractionLost && std::isfinite(*s.fractionLost)) loss = std::max(loss, *s.fractionLost);

  bool queueing = false;
  if (s.roundTripSeconds && std::isfinite(*s.roundTripSeconds) && *s.roundTripSeconds > 0) {
    const double rtt = *s.roundTripSeconds;
    if (!minRtt_ || rtt < *minRtt_) minRtt_ = rtt;
    queueing = rtt > *minRtt_ + queueDelaySeconds;
  }

  double next = static_cast<double>(target_);
  if (loss > heavyLoss) {
    next *= 1.0 - 0.5 * loss;
  } else if (queueing) {
    next *= delayBackoff;
  } else if (loss < lightLoss && !keyFrameAsked) {
    const double raised = next * increaseFactor;
    if (!followsSending_) {
      next = raised;
    } else {
      // While the encoder uses far less than the target there is little to
      // learn about the link; do not run up to the maximum on a still
      // screen, but probe a clean link far enough to see that it has
      // recovered.
      double appLimit = std::max(static_cast<double>(start_), 2.0 * sentBps);
      const bool reportedClean = s.fractionLost && *s.fractionLost == 0 &&
                                 s.packetsLost.value_or(0) == p.packetsLost.value_or(0) && nacks == 0;
      if (reportedClean) appLimit = std::max(appLimit, probeCeiling * static_cast<double>(start_));
      next = std::max(next, std::min(raised, appLimit));
    }
  }
  target_ = std::clamp(static_cast<int64_t>(std::llround(next)), minimum_, maximum_);
  previous_ = s;
  return target_;
}

}  // namespace tessaly

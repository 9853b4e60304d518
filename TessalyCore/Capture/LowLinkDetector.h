#pragma once
// Decides, with hysteresis, whether the link to a viewer is slow, from
// samples of the outgoing bitrate the link offers: three low samples in a row
// make a fast link slow, six high samples in a row make it fast again.

#include <optional>

namespace tessaly {

struct LowLinkDetector {
  static constexpr double slowBelow = 2'000'000;
  static constexpr double fastAbove = 5'000'000;
  static constexpr int slowSamples = 3;
  static constexpr int fastSamples = 6;

  bool isSlow = false;
  // Qualifying samples in a row towards the next flip.
  int run = 0;

  // Takes one sample in bits per second; returns true exactly when `isSlow`
  // flipped. An absent sample, or one that is not above zero, changes nothing.
  bool add(std::optional<double> bitsPerSecond);
  void reset();
};

}  // namespace tessaly

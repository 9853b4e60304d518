#pragma once
// The viewer's choice between sharpness and smoothness, with the bitrates
// and limits the peer session tunes its video senders to, and the simpler
// limits of a further viewer who only watches.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

// What one video sender's encoding is held to. An absent value is left as
// the sender has it.
struct SenderLimits {
  int64_t maxBitrate;
  std::optional<int64_t> minBitrate;
  int maxFramesPerSecond;
  std::optional<double> scaleDown;
  bool operator==(const SenderLimits&) const = default;
};

class QualityMode {
 public:
  // `automatic` is the mode whose raw value is "auto".
  enum Value : uint8_t { automatic, best, fast };

  // Bits per second.
  struct Rates {
    int64_t start;
    int64_t floor;
    int64_t ceiling;
    bool operator==(const Rates&) const = default;
  };

  constexpr QualityMode(Value value = automatic) : value_(value) {}

  static constexpr std::array<Value, 3> allCases{automatic, best, fast};

  // "best" and "fast" (exactly) name those modes; anything else, or no
  // name at all, is automatic.
  static QualityMode named(std::optional<std::string_view> name);
  // "auto", "best" or "fast"; nothing for any other text.
  static std::optional<QualityMode> fromRawValue(std::string_view raw);

  constexpr Value value() const { return value_; }
  std::string rawValue() const;
  Rates rates() const;
  std::optional<int> maxHeight() const;
  int maxFramesPerSecond() const;
  bool hidesWallpaper() const;
  // The highest bitrate of an extra screen's sender in this mode.
  int64_t extraMaxBitrate() const;
  // Factor by which the main picture is scaled down: the source height over
  // 1080 for fast with more than 1080 lines, else 1.
  double scaleDown(int sourceHeight) const;

  // The main sender in this mode: the ceiling, the floor, the frame rate
  // and scaleDown(sourceHeight).
  SenderLimits mainSender(int sourceHeight) const;
  // An extra screen's sender: its own bitrate and the frame rate, never a
  // floor or a scale.
  SenderLimits extraSender() const;
  // The main sender of a further viewer who watches: full quality (20 Mbit/s,
  // 30 frames per second, unscaled), or reduced (1 Mbit/s, 15 frames per
  // second, scaled down to 720 lines). No floor.
  static SenderLimits watcherSender(bool full, int sourceHeight);

  constexpr bool operator==(const QualityMode&) const = default;

 private:
  Value value_;
};

// Whether the desktop wallpaper should be hidden: always in fast, never in
// best, and while the link is slow in automatic.
bool wallpaperHidden(QualityMode mode, bool slowLink);

}  // namespace tessaly

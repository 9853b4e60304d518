#include "TessalyCore/Capture/QualityProfile.h"

namespace tessaly {

QualityMode QualityMode::named(std::optional<std::string_view> name) {
  if (name == "best") return best;
  if (name == "fast") return fast;
  return automatic;
}

std::optional<QualityMode> QualityMode::fromRawValue(std::string_view raw) {
  if (raw == "auto") return QualityMode(automatic);
  if (raw == "best") return QualityMode(best);
  if (raw == "fast") return QualityMode(fast);
  return std::nullopt;
}

std::string QualityMode::rawValue() const {
  switch (value_) {
    case best: return "best";
    case fast: return "fast";
    case automatic: break;
  }
  return "auto";
}

QualityMode::Rates QualityMode::rates() const {
  switch (value_) {
    case best: return {8'000'000, 3'000'000, 20'000'000};
    case fast: return {1'500'000, 300'000, 3'000'000};
    case automatic: break;
  }
  return {3'000'000, 600'000, 20'000'000};
}

std::optional<int> QualityMode::maxHeight() const {
  if (value_ == fast) return 1080;
  return std::nullopt;
}

int QualityMode::maxFramesPerSecond() const { return value_ == fast ? 20 : 30; }

bool QualityMode::hidesWallpaper() const { return value_ == fast; }

int64_t QualityMode::extraMaxBitrate() const { return value_ == fast ? 3'000'000 : 12'000'000; }

double QualityMode::scaleDown(int sourceHeight) const {
  if (value_ == fast && sourceHeight > 1080) return static_cast<double>(sourceHeight) / 1080.0;
  return 1.0;
}

SenderLimits QualityMode::mainSender(int sourceHeight) const {
  return {rates().ceiling, rates().floor, maxFramesPerSecond(), scaleDown(sourceHeight)};
}

SenderLimits QualityMode::extraSender() const { return {extraMaxBitrate(), std::nullopt, maxFramesPerSecond(), std::nullopt}; }

SenderLimits QualityMode::watcherSender(bool full, int sourceHeight) {
  if (full) return {20'000'000, std::nullopt, 30, 1.0};
  const double scale = static_cast<double>(sourceHeight) / 720.0;
  return {1'000'000, std::nullopt, 15, scale > 1.0 ? scale : 1.0};
}

bool wallpaperHidden(QualityMode mode, bool slowLink) {
  switch (mode.value()) {
    case QualityMode::fast: return true;
    case QualityMode::best: return false;
    case QualityMode::automatic: break;
  }
  return slowLink;
}

}  // namespace tessaly

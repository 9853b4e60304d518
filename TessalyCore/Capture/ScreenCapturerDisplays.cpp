// The display list and picture sizes of ScreenCapturer: static operations
// that keep no state.
#include <cmath>
#include <cstring>
#include <map>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Capture/DisplayChoice.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Capture/ScreenCompositor.h"
#include "TessalyCore/Capture/ScreenLayout.h"
#include "TessalyCore/Features/PCM.h"

namespace tessaly {

bool ScreenCapturer::canCaptureAudio() { return CapturePlatform::shared()->info->canCaptureAudio(); }

CaptureResult<std::vector<DisplayInfo>> ScreenCapturer::availableDisplays() {
  auto platform = CapturePlatform::shared();
  auto content = platform->displays->shareableContent();
  if (!content) return content.failure();

  std::map<uint32_t, std::string> names;
  for (auto& n : platform->displays->screenNames()) names.emplace(n.id, n.name);
  const uint32_t mainID = platform->displays->mainDisplayID();

  std::vector<DisplayInfo> list;
  for (const auto& d : content->displays) {
    auto it = names.find(d.id);
    DisplayInfo info;
    info.id = d.id;
    info.name = it != names.end() ? it->second : "Display " + std::to_string(d.id);
    info.width = d.width;
    info.height = d.height;
    info.main = d.id == mainID;
    list.push_back(std::move(info));
  }
  list = DisplayChoice::ordered(std::move(list));

  if (list.size() >= 2) {
    if (auto layout = ScreenLayout::make(ScreenCompositor::activeScreens(), 1, 3840, ScreenLayout::maxPixels)) {
      DisplayInfo all;
      all.id = allScreens;
      all.name = "All screens";
      all.width = static_cast<int64_t>(std::trunc(layout->area.width));
      all.height = static_cast<int64_t>(std::trunc(layout->area.height));
      all.main = false;
      list.push_back(std::move(all));
    }
  }
  return list;
}

std::pair<int, int> ScreenCapturer::captureSize(int pixelWidth, int pixelHeight, int maxLongEdge) {
  double w = std::max(pixelWidth, 2), h = std::max(pixelHeight, 2);
  double longer = std::max(w, h);
  if (longer > maxLongEdge) {
    double f = static_cast<double>(maxLongEdge) / longer;
    w *= f;
    h *= f;
  }
  auto side = [](double v) {
    long long n = static_cast<long long>(std::round(v));
    n &= ~1LL;
    return n < 3 ? 2 : static_cast<int>(n);
  };
  return {side(w), side(h)};
}

int ScreenCapturer::capturePixelHeight(uint32_t displayID) {
  if (displayID == allScreens) return 2160;
  auto platform = CapturePlatform::shared();
  int cap = platform->info->modernCapture() ? 3840 : 2560;
  if (auto mode = platform->displays->displayMode(displayID))
    return captureSize(mode->pixelWidth, mode->pixelHeight, cap).second;
  Rect b = platform->displays->displayBounds(displayID);
  auto w = static_cast<int>(std::trunc(b.width)), h = static_cast<int>(std::trunc(b.height));
  return captureSize(w * 2, h * 2, cap).second;
}

std::vector<Rect> ScreenCapturer::screenRects() {
  std::vector<Rect> rects;
  for (const auto& s : ScreenCompositor::activeScreens()) rects.push_back(s.bounds);
  return rects;
}

std::optional<std::vector<std::vector<float>>> ScreenCapturer::planarSamples(const AudioSample& sample) {
  std::vector<std::vector<float>> channels;
  for (const auto& buffer : sample.buffers) {
    if (buffer.data.empty()) continue;
    std::vector<float> samples(buffer.data.size() / 4);
    if (!samples.empty()) std::memcpy(samples.data(), buffer.data.data(), samples.size() * 4);
    for (auto& ch : PCM::deinterleave(samples, static_cast<int>(buffer.channels)))
      channels.push_back(std::move(ch));
  }
  if (channels.empty()) return std::nullopt;
  return channels;
}

}  // namespace tessaly

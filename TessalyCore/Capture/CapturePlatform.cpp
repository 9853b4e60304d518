#include "TessalyCore/Capture/CapturePlatform.h"

#include <cmath>
#include <map>

#include "TessalyCore/Capture/DisplayChoice.h"
#include "TessalyCore/Capture/ScreenCapturer.h"

namespace tessaly {

CaptureFacts CapturePlatform::facts() const {
  return CaptureFacts{info->modernCapture(), info->canCaptureAudio()};
}

bool CapturePlatform::canCaptureAudio() const { return info->canCaptureAudio(); }

bool CapturePlatform::canLeaveWallpaperOut() const { return info->canLeaveWallpaperOut(); }

CaptureResult<std::vector<DisplayInfo>> CapturePlatform::availableDisplays() const {
  auto content = displays->shareableContent();
  if (!content) return unexpected(content.error());

  std::map<uint32_t, std::string> names;
  for (auto& n : displays->screenNames()) names.emplace(n.id, n.name);
  const uint32_t mainID = displays->mainDisplayID();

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
    if (auto layout = ScreenLayout::make(activeScreens(), 1, 3840, ScreenLayout::maxPixels)) {
      DisplayInfo all;
      all.id = ScreenCapturer::allScreens;
      all.name = "All screens";
      all.width = static_cast<int64_t>(std::trunc(layout->area.width));
      all.height = static_cast<int64_t>(std::trunc(layout->area.height));
      all.main = false;
      list.push_back(std::move(all));
    }
  }
  return list;
}

int CapturePlatform::capturePixelHeight(uint32_t displayID) const {
  if (displayID == ScreenCapturer::allScreens) return 2160;
  CaptureRequest request;
  request.displayID = displayID;
  const int cap = CapturePath::choose(facts(), request).longEdge;
  if (auto mode = displays->displayMode(displayID))
    return ScreenCapturer::captureSize(mode->pixelWidth, mode->pixelHeight, cap).second;
  Rect b = displays->displayBounds(displayID);
  auto w = static_cast<int>(std::trunc(b.width)), h = static_cast<int>(std::trunc(b.height));
  return ScreenCapturer::captureSize(w * 2, h * 2, cap).second;
}

std::vector<ScreenBounds> CapturePlatform::activeScreens() const { return displays->activeDisplays(); }

std::vector<Rect> CapturePlatform::screenRects() const {
  std::vector<Rect> rects;
  for (const auto& s : activeScreens()) rects.push_back(s.bounds);
  return rects;
}

}  // namespace tessaly

#include "TessalyCore/Capture/ScreenCompositor.h"

#include "TessalyCore/Capture/CapturePlatform.h"

namespace tessaly {

std::vector<ScreenBounds> ScreenCompositor::activeScreens() { return CapturePlatform::shared()->displays->activeDisplays(); }

}  // namespace tessaly

#pragma once
// Builds the capture backends of the running system.

#include <optional>
#include <string>

#include "TessalyCore/Platform/CaptureBackends.h"

namespace tessaly {

// `displayName`: the X display to use (":1"); nothing means $DISPLAY.
CaptureBackends makeSystemCaptureBackends(std::optional<std::string> displayName = std::nullopt);

}  // namespace tessaly

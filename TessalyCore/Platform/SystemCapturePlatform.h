#pragma once
// Builds the capture backends of the running system.

#include <memory>
#include <optional>
#include <string>

namespace tessaly {

struct CapturePlatform;

// `displayName`: the X display to use (":1"); nothing means $DISPLAY.
std::shared_ptr<CapturePlatform> makeSystemCapturePlatform(std::optional<std::string> displayName = std::nullopt);

}  // namespace tessaly

#include "TessalyCore/Capture/CapturePlatform.h"

#include <mutex>

#include "TessalyCore/Platform/SystemCapturePlatform.h"

namespace tessaly {

namespace {
std::mutex sharedLock;
std::shared_ptr<CapturePlatform>& sharedSlot() {
  static std::shared_ptr<CapturePlatform> slot;
  return slot;
}
}  // namespace

std::shared_ptr<CapturePlatform> CapturePlatform::shared() {
  std::lock_guard lock(sharedLock);
  auto& slot = sharedSlot();
  if (!slot) slot = makeSystemCapturePlatform();
  return slot;
}

void CapturePlatform::setShared(std::shared_ptr<CapturePlatform> platform) {
  std::lock_guard lock(sharedLock);
  sharedSlot() = std::move(platform);
}

}  // namespace tessaly

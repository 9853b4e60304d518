#pragma once
// The machine's stable identifier, from which the host derives its device ID.
// Implementations answer from any thread and keep no state that changes.

#include <memory>
#include <optional>
#include <string>

namespace tessaly {

class HardwareUUIDSource {
 public:
  virtual ~HardwareUUIDSource() = default;
  // The identifier, or nothing when the machine offers none.
  virtual std::optional<std::string> hardwareUUID() const = 0;
};

// The system's own source (on Linux: the machine ID, else the DMI product UUID).
std::shared_ptr<HardwareUUIDSource> makeSystemHardwareUUIDSource();

}  // namespace tessaly

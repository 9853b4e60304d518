#pragma once
// The machine ID of /etc/machine-id (32 hex digits, as systemd and D-Bus keep
// it), falling back to the firmware's DMI product UUID when that file is
// missing, unreadable or not in that form (an unset "uninitialized" ID, for
// example). The DMI file is usually readable by root only.

#include <filesystem>

#include "TessalyCore/Platform/HardwareUUIDSource.h"

namespace tessaly {

class HardwareUUIDSourceMachineId final : public HardwareUUIDSource {
 public:
  explicit HardwareUUIDSourceMachineId(std::filesystem::path machineIdFile = "/etc/machine-id",
                                       std::filesystem::path dmiUUIDFile = "/sys/class/dmi/id/product_uuid");
  std::optional<std::string> hardwareUUID() const override;

 private:
  std::filesystem::path machineIdFile_;
  std::filesystem::path dmiUUIDFile_;
};

}  // namespace tessaly

#include <gtest/gtest.h>

#include <fstream>

#include "TessalyLinux/HardwareUUIDSourceMachineId.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;

TEST(HardwareUUIDSourceMachineId, PrefersTheMachineIdAndFallsBackToTheFirmwareUUID) {
  test::TempFolder tmp;
  const auto machineId = tmp / "machine-id";
  const auto dmi = tmp / "product_uuid";
  std::ofstream(dmi) << "4c4c4544-0042-3510-8051-b4c04f4e4d32\n";
  HardwareUUIDSourceMachineId source(machineId, dmi);

  EXPECT_EQ(source.hardwareUUID(), "4c4c4544-0042-3510-8051-b4c04f4e4d32");  // no machine ID
  for (const char* unusable : {"uninitialized\n", "", "0123456789ABCDEF0123456789ABCDEF\n", "0123456789abcdef"}) {
    std::ofstream(machineId, std::ios::trunc) << unusable;
    EXPECT_EQ(source.hardwareUUID(), "4c4c4544-0042-3510-8051-b4c04f4e4d32") << unusable;
  }
  std::ofstream(machineId, std::ios::trunc) << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(source.hardwareUUID(), "0123456789abcdef0123456789abcdef");

  HardwareUUIDSourceMachineId neither(tmp / "none", tmp / "none-either");
  EXPECT_EQ(neither.hardwareUUID(), std::nullopt);
}

TEST(HardwareUUIDSourceMachineId, TheSystemSourceAnswersWithoutFailing) {
  auto source = makeSystemHardwareUUIDSource();
  ASSERT_TRUE(source);
  if (auto id = source->hardwareUUID()) {
    EXPECT_FALSE(id->empty());
  }
}

#include <gtest/gtest.h>

#include "TessalyCore/Support/SystemInfo.h"

using namespace tessaly;

TEST(SystemInfo, ListingTrimsCutsAndLeavesOutEmptyFacts) {
  SystemInfo::Facts facts{"  Debian GNU/Linux 12 (bookworm)\n", std::string(3, ' ') + std::string(100, 'c'),
                          "x86_64", ""};
  auto listing = SystemInfo::listing(facts);
  EXPECT_EQ(listing, (std::map<std::string, std::string>{
                         {"os", "Debian GNU/Linux 12 (bookworm)"}, {"cpu", std::string(80, 'c')}, {"arch", "x86_64"}}));
  facts = {std::string(50, 'o'), "", std::string(17, 'a'), std::string(24, ' ') + std::string(30, 'e') + "\xcc\x81"};
  listing = SystemInfo::listing(facts);
  EXPECT_EQ(listing.at("os"), std::string(48, 'o'));
  EXPECT_EQ(listing.at("arch"), std::string(16, 'a'));
  EXPECT_EQ(listing.at("model"), std::string(30, 'e') + "\xcc\x81");  // 30 characters, 32 bytes
  EXPECT_FALSE(listing.count("cpu"));
  EXPECT_TRUE(SystemInfo::listing({}).empty());
  EXPECT_TRUE(SystemInfo::listing({" ", "\n", "\t", ""}).empty());
}

TEST(SystemInfo, OperatingSystemAndProcessorTexts) {
  EXPECT_EQ(SystemInfo::osFromOsRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(SystemInfo::osFromOsRelease("# comment\nNAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
  EXPECT_EQ(SystemInfo::osFromOsRelease("NAME='Arch Linux'\n"), "Arch Linux");
  EXPECT_EQ(SystemInfo::osFromOsRelease("PRETTY_NAME=\"A \\\"quoted\\\" one\"\n"), "A \"quoted\" one");
  EXPECT_EQ(SystemInfo::osFromOsRelease(""), "");
  EXPECT_EQ(SystemInfo::cpuFromCpuinfo("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
                                       "processor\t: 1\nmodel name\t: ignored\n"),
            "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(SystemInfo::cpuFromCpuinfo("Processor\t: ARMv7 Processor rev 4 (v7l)\nHardware\t: BCM2835\n"),
            "ARMv7 Processor rev 4 (v7l)");
  EXPECT_EQ(SystemInfo::cpuFromCpuinfo("processor\t: 0\nHardware\t: BCM2835\n"), "BCM2835");
  EXPECT_EQ(SystemInfo::cpuFromCpuinfo("processor\t: 0\n"), "");
}

TEST(SystemInfo, ThisMachine) {
  auto facts = SystemInfo::current();
  EXPECT_FALSE(facts.arch.empty());
  EXPECT_FALSE(facts.os.empty());
  auto listing = SystemInfo::listing(facts);
  for (const auto& [key, value] : listing) EXPECT_FALSE(value.empty()) << key;
}

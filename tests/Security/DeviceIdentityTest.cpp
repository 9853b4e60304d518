#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>

#include "TessalyCore/Platform/HardwareUUIDSource.h"
#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TessalyCore/Support/DeviceIDFormat.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

constexpr const char* kMachine = "0123456789abcdef0123456789abcdef";

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::optional<std::string> contents(const fs::path& file) { return AtomicFile::read(file); }


DeviceIdentity::MachineID machine(std::optional<std::string> id) {
  return [id] { return id; };
}

class FixedUUID final : public HardwareUUIDSource {
 public:
  explicit FixedUUID(std::optional<std::string> v) : v_(std::move(v)) {}
  std::optional<std::string> hardwareUUID() const override { return v_; }

 private:
  std::optional<std::string> v_;
};

}  // namespace

TEST(DeviceIdentity, TellsDeviceIdsSupportCodesAndLegacyIdsApart) {
  struct Case {
    std::string text;
    bool valid, support, legacy;
  };
  const Case cases[] = {
      {"123456789", true, false, false},
      {"023456789", false, true, false},
      {"000000000", false, true, false},
      {"12345678", false, false, false},
      {"1234567890", false, false, false},
      {" 12345678", false, false, false},
      {"12345678a", false, false, false},
      {"+12345678", false, false, false},
      {"12345678\xEF\xBC\x99", false, false, false},  // full-width 9: nine characters
      {"0123456789ab", false, false, true},
      {"zzzzzzzzzzzz", false, false, true},
      {"0123456789AB", false, false, false},
      {"0123456789ai", false, false, false},
      {"0123456789a", false, false, false},
      {"0123456789abc", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceIdentity::isValid(c.text), c.valid) << c.text;
    EXPECT_EQ(DeviceIdentity::isSupportCode(c.text), c.support) << c.text;
    EXPECT_EQ(DeviceIdentity::isLegacy(c.text), c.legacy) << c.text;
  }
}

TEST(DeviceIdentity, GeneratedIdsAndCodesHaveTheirFormAndDoNotRepeatInARow) {
  std::string previousId, previousCode;
  std::set<char> firstDigits;
  for (int i = 0; i < 500; ++i) {
    const auto id = DeviceIdentity::generate();
    const auto code = DeviceIdentity::generateSupportCode();
    ASSERT_TRUE(DeviceIdentity::isValid(id)) << id;
    ASSERT_TRUE(DeviceIdentity::isSupportCode(code)) << code;
    ASSERT_NE(id, previousId);
    ASSERT_NE(code, previousCode);
    previousId = id;
    previousCode = code;
    firstDigits.insert(id[0]);
  }
  EXPECT_EQ(firstDigits.size(), 9u);
}

TEST(DeviceIdentity, DerivesAFixedIdFromAMachineIdentifier) {
  // Computed independently: SHA-256 of the prefixed identifier, first 8
  // bytes big-endian, mod 900000000 plus 100000000.
  EXPECT_EQ(DeviceIdentity::fromMachineID(kMachine), "329119754");
  EXPECT_EQ(DeviceIdentity::fromMachineID("C0FFEE00-1234-5678-9ABC-DEF012345678"), "750328096");
  EXPECT_EQ(DeviceIdentity::fromMachineID(""), "840128867");
  EXPECT_EQ(DeviceIdentity::fromMachineID(kMachine), DeviceIdentity::fromMachineID(kMachine));
}

TEST(DeviceIdentity, FoldersFollowTheDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string keep = saved ? saved : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(DeviceIdentity::defaultDirectory(), fs::path("/data/home/Pellora"));
  EXPECT_EQ(DeviceIdentity::formerDefaultDirectory(), fs::path("/data/home/Tessaly"));
  setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
  EXPECT_EQ(DeviceIdentity::defaultDirectory().filename(), "Pellora");
  EXPECT_TRUE(DeviceIdentity::defaultDirectory().is_absolute());
  if (saved) {
    setenv("XDG_DATA_HOME", keep.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

TEST(DeviceIdentity, TheMachineIDIsReadFromTheSourcePassedIn) {
  EXPECT_EQ(DeviceIdentity::machineID(std::make_shared<FixedUUID>("fixed-uuid"))(), "fixed-uuid");
  EXPECT_EQ(DeviceIdentity::machineID(std::make_shared<FixedUUID>(std::nullopt))(), std::nullopt);
  EXPECT_EQ(DeviceIdentity::machineID(nullptr)(), std::nullopt);
}

TEST(DeviceIdentity, LoadOrCreateReturnsAStoredIdWithoutWriting) {
  test::TempFolder tmp;
  const auto dir = tmp / "Pellora";
  put(dir / "device-id", "123456789\n");
  put(tmp / "Tessaly" / "device-id", "987654321");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(DeviceIdentity::loadOrCreate(dir, tmp / "Tessaly", machine(kMachine)), "123456789");
  EXPECT_EQ(contents(dir / "device-id"), "123456789\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(test::permissionBits(dir), 0750u);
}

TEST(DeviceIdentity, LoadOrCreateMakesAPrivateFolderAndDerivesTheId) {
  test::TempFolder tmp;
  const auto dir = tmp / "a" / "b" / "Pellora";
  EXPECT_EQ(DeviceIdentity::loadOrCreate(dir, std::nullopt, machine(kMachine)), "329119754");
  EXPECT_EQ(contents(dir / "device-id"), "329119754");
  EXPECT_EQ(test::permissionBits(dir), 0700u);
  EXPECT_EQ(test::permissionBits(tmp / "a"), 0700u);
  EXPECT_EQ(test::permissionBits(dir / "device-id"), 0600u);
  // Without a machine identifier the ID is random.
  test::TempFolder other;
  const auto id = DeviceIdentity::loadOrCreate(other / "P", std::nullopt, machine(std::nullopt));
  EXPECT_TRUE(DeviceIdentity::isValid(id));
  EXPECT_EQ(contents(other / "P" / "device-id"), id);
}

TEST(DeviceIdentity, AStaleIdIsReplacedWithoutConsultingTheFormerFolder) {
  test::TempFolder tmp;
  put(tmp / "new" / "device-id", "garbage");
  put(tmp / "old" / "device-id", "987654321");
  EXPECT_EQ(DeviceIdentity::loadOrCreate(tmp / "new", tmp / "old", machine(kMachine)), "329119754");
  EXPECT_FALSE(fs::exists(tmp / "new" / "device-id.retired"));
  // A stale legacy ID in the folder itself is retired.
  put(tmp / "legacy" / "device-id", " 0123456789ab\n");
  EXPECT_EQ(DeviceIdentity::loadOrCreate(tmp / "legacy", std::nullopt, machine(kMachine)), "329119754");
  EXPECT_EQ(contents(tmp / "legacy" / "device-id.retired"), "0123456789ab");
  // A file that is not UTF-8 has no content: the former folder is consulted.
  put(tmp / "binary" / "device-id", "\xFF\xFE");
  EXPECT_EQ(DeviceIdentity::loadOrCreate(tmp / "binary", tmp / "old", machine(kMachine)), "987654321");
}

TEST(DeviceIdentity, CarriesTheFormerFolderOverWithoutOverwriting) {
  test::TempFolder tmp;
  put(tmp / "old" / "device-id", "987654321\n");
  put(tmp / "old" / "device-id.attempt", "3");
  put(tmp / "old" / "device-id.retired", "abcdefghjkmn");
  put(tmp / "new" / "device-id.retired", "kept");
  EXPECT_EQ(DeviceIdentity::loadOrCreate(tmp / "new", tmp / "old", machine(kMachine)), "987654321");
  EXPECT_EQ(contents(tmp / "new" / "device-id"), "987654321\n");  // copied exactly
  EXPECT_EQ(contents(tmp / "new" / "device-id.attempt"), "3");
  EXPECT_EQ(contents(tmp / "new" / "device-id.retired"), "kept");
  EXPECT_EQ(test::permissionBits(tmp / "new" / "device-id"), 0600u);
  // The carried attempt number goes on counting.
  EXPECT_EQ(DeviceIdentity::nextID("987654321", tmp / "new", machine(kMachine)),
            DeviceIdentity::fromMachineID(std::string(kMachine) + "#4"));
}

TEST(DeviceIdentity, AFormerLegacyIdIsRetiredAndReplaced) {
  test::TempFolder tmp;
  put(tmp / "old" / "device-id", "0123456789ab");
  const auto id = DeviceIdentity::loadOrCreate(tmp / "new", tmp / "old", machine(std::nullopt));
  EXPECT_TRUE(DeviceIdentity::isValid(id));
  EXPECT_EQ(contents(tmp / "new" / "device-id"), id);
  EXPECT_EQ(DeviceIdentity::retiredID(tmp / "new"), "0123456789ab");
  DeviceIdentity::clearRetired(tmp / "new");
  EXPECT_EQ(DeviceIdentity::retiredID(tmp / "new"), std::nullopt);
  DeviceIdentity::clearRetired(tmp / "new");  // nothing to delete: no failure
  // A former folder with nothing usable is not copied from.
  put(tmp / "old2" / "device-id", "nonsense");
  put(tmp / "old2" / "device-id.attempt", "9");
  DeviceIdentity::loadOrCreate(tmp / "new2", tmp / "old2", machine(kMachine));
  EXPECT_FALSE(fs::exists(tmp / "new2" / "device-id.attempt"));
}

TEST(DeviceIdentity, NextIdAdvancesTheAttemptAndStoresTheReplacement) {
  struct Case {
    std::optional<std::string> attemptFile;
    std::string written;
  };
  const Case cases[] = {{"4", "5"}, {" 4\n", "5"}, {"x", "1"}, {std::nullopt, "1"}, {"", "1"}, {"+7", "8"},
                        {"-3", "-2"}, {"4 4", "1"}, {"99999999999999999999", "1"}};
  for (const auto& c : cases) {
    test::TempFolder tmp;
    if (c.attemptFile) put(tmp / "device-id.attempt", *c.attemptFile);
    const auto id = DeviceIdentity::nextID("111111111", tmp.path(), machine(kMachine));
    EXPECT_EQ(id, DeviceIdentity::fromMachineID(std::string(kMachine) + "#" + c.written)) << c.written;
    EXPECT_EQ(contents(tmp / "device-id.attempt"), c.written);
    EXPECT_EQ(contents(tmp / "device-id"), id);
    EXPECT_EQ(test::permissionBits(tmp / "device-id.attempt"), 0600u);
    // The next load finds the replacement.
    EXPECT_EQ(DeviceIdentity::loadOrCreate(tmp.path(), std::nullopt, machine(kMachine)), id);
  }
}

TEST(DeviceIdentity, NextIdNeverReturnsTheIdItReplaces) {
  test::TempFolder tmp;
  const auto derived = DeviceIdentity::fromMachineID(std::string(kMachine) + "#1");
  const auto id = DeviceIdentity::nextID(derived, tmp.path(), machine(kMachine));
  EXPECT_NE(id, derived);
  EXPECT_TRUE(DeviceIdentity::isValid(id));
  EXPECT_EQ(contents(tmp / "device-id.attempt"), "1");
  // Without a machine identifier the candidate is random.
  const auto random = DeviceIdentity::nextID(id, tmp.path(), machine(std::nullopt));
  EXPECT_TRUE(DeviceIdentity::isValid(random));
  EXPECT_NE(random, id);
  EXPECT_EQ(contents(tmp / "device-id.attempt"), "2");
}

TEST(DeviceIdentity, NextIdAtTheTopOfTheAttemptRangeDoesNotOverflow) {
  test::TempFolder tmp;
  const std::string top = std::to_string(std::numeric_limits<int64_t>::max());
  put(tmp / "device-id.attempt", top);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto id = DeviceIdentity::nextID("111111111", tmp.path(), machine(kMachine));
    EXPECT_TRUE(DeviceIdentity::isValid(id));
    EXPECT_NE(id, "111111111");
    EXPECT_EQ(contents(tmp / "device-id"), id);
    EXPECT_EQ(contents(tmp / "device-id.attempt"), top);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);  // random, not the same derived value again
}

TEST(DeviceIdentity, NextIdWritesTheAttemptBeforeTheId) {
  test::TempFolder tmp;
  // A folder in the place of "device-id" cannot be replaced: the rename fails.
  fs::create_directory(tmp / "device-id");
  put(tmp / "device-id" / "inside", "x");
  EXPECT_THROW(DeviceIdentity::nextID("111111111", tmp.path(), machine(kMachine)), fs::filesystem_error);
  EXPECT_EQ(contents(tmp / "device-id.attempt"), "1");
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".device-id", 0), std::string::npos)
        << "temporary file left behind: " << entry.path();
  }
}

TEST(DeviceIDFormat, GroupsCharactersInRuns) {
  EXPECT_EQ(DeviceIDFormat::grouped("123456789", 3), "123 456 789");
  EXPECT_EQ(DeviceIDFormat::grouped("1234", 3), "123 4");
  EXPECT_EQ(DeviceIDFormat::grouped("123456", 3), "123 456");
  EXPECT_EQ(DeviceIDFormat::grouped("", 3), "");
  EXPECT_EQ(DeviceIDFormat::grouped("1234", 0), "1234");
  EXPECT_EQ(DeviceIDFormat::grouped("1234", -2), "1234");
  EXPECT_EQ(DeviceIDFormat::grouped("12345", 1), "1 2 3 4 5");
  EXPECT_EQ(DeviceIDFormat::grouped("e\xCC\x81" "ab", 2), "e\xCC\x81" "a b");  // é as two scalars is one character
}

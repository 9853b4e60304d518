#include <gtest/gtest.h>

#include <set>

#include "TessalyCore/Input/KeyMap.h"
#include "TestSupport/ViewerKeys.h"

using namespace tessaly;

TEST(KeyMap, EveryViewerKeyHasItsVirtualKeyCodeAndNoCodeRepeats) {
  std::set<uint16_t> seen;
  for (const auto& [code, expected] : test::viewerKeys) {
    SCOPED_TRACE(std::string(code));
    EXPECT_EQ(KeyMap::keyCode(code), expected);
    EXPECT_TRUE(seen.insert(expected).second) << "virtual key code used twice";
  }
  EXPECT_EQ(seen.size(), 108u);
}

TEST(KeyMap, KeysTheMapLacksGiveNothing) {
  for (const char* code : {"CapsLock", "NumLock", "ContextMenu", "PrintScreen", "ScrollLock", "Pause", "NumpadComma",
                           "IntlRo", "IntlYen", "Lang1", "Convert", "AudioVolumeUp", "MediaPlayPause", "Fn", "F21",
                           "keya", "KEYA", "shiftLeft", "", "Key A"}) {
    EXPECT_EQ(KeyMap::keyCode(code), std::nullopt) << code;
  }
}

TEST(KeyMap, ModifierKeysHoldTheirFlagOnBothSides) {
  struct Case {
    const char* code;
    std::optional<EventFlags> flag;
  } cases[] = {
      {"ShiftLeft", KeyMap::shift},     {"ShiftRight", KeyMap::shift},   {"ControlLeft", KeyMap::control},
      {"ControlRight", KeyMap::control}, {"AltLeft", KeyMap::option},    {"AltRight", KeyMap::option},
      {"MetaLeft", KeyMap::command},    {"MetaRight", KeyMap::command},  {"KeyA", std::nullopt},
      {"CapsLock", std::nullopt},       {"shiftleft", std::nullopt},     {"Fn", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyMap::modifierFlag(c.code), c.flag) << c.code;
  EXPECT_NE(KeyMap::keyCode("ShiftLeft"), KeyMap::keyCode("ShiftRight"));
}

TEST(KeyMap, ArrowAndNavigationKeysCarryExtraFlags) {
  struct Case {
    const char* code;
    EventFlags flags;
  } cases[] = {
      {"ArrowLeft", 0xA00000}, {"ArrowRight", 0xA00000}, {"ArrowUp", 0xA00000}, {"ArrowDown", 0xA00000},
      {"Home", 0x800000},      {"End", 0x800000},        {"PageUp", 0x800000},  {"PageDown", 0x800000},
      {"Delete", 0x800000},    {"Backspace", 0},         {"Insert", 0},         {"KeyA", 0},
      {"Numpad8", 0},          {"ShiftLeft", 0},         {"arrowup", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyMap::extraFlags(c.code), c.flags) << c.code;
}

TEST(KeyMap, MaskBitsBecomeFlagsAndHigherBitsAreIgnored) {
  struct Case {
    int64_t mask;
    EventFlags flags;
  } cases[] = {
      {0, 0},          {1, 0x20000},     {2, 0x40000},  {4, 0x80000},
      {8, 0x100000},   {5, 0xA0000},     {15, 0x1E0000}, {16, 0},
      {17, 0x20000},   {-1, 0x1E0000},   {INT64_MIN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyMap::flags(c.mask), c.flags) << c.mask;
}

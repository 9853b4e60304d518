#include <gtest/gtest.h>

#include "TessalyCore/Capture/ScreenSlots.h"
#include "TessalyCore/Capture/ScreensMessage.h"

using namespace tessaly;
using Slots = std::vector<std::optional<DisplayID>>;

TEST(ScreenSlots, SlotCount) {
  const std::pair<int, int> cases[] = {{-3, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {40, 3}};
  for (auto [screens, slots] : cases) EXPECT_EQ(ScreenSlots::slotCount(screens), slots) << screens;
}

TEST(ScreenSlots, AssignKeepsDisplaysInTheirSlots) {
  struct Case {
    const char* name;
    Slots current;
    std::vector<DisplayID> wanted;
    DisplayID primary;
    std::set<DisplayID> available;
    int slotCount;
    Slots expected;
  };
  const Case cases[] = {
      {"keepAndFill", {5, std::nullopt, 7}, {7, 9, 5}, 1, {1, 5, 7, 9}, 3, {5, 9, 7}},
      {"dropAndFillLowest", {5, 7}, {9, 7}, 1, {5, 7, 9}, 2, {9, 7}},
      {"skipsPrimaryZeroRepeatsUnavailable", {}, {1, 0, 3, 3, 8, 2}, 1, {1, 2, 3}, 2, {3, 2}},
      {"firstWantedOnly", {}, {4, 5, 6, 7}, 1, {4, 5, 6, 7}, 2, {4, 5}},
      {"nothingWanted", {4, 5}, {}, 1, {4, 5}, 2, {std::nullopt, std::nullopt}},
      {"emptyAvailableAllowsNothing", {}, {4, 5}, 1, {}, 2, {std::nullopt, std::nullopt}},
      {"shortCurrent", {6}, {5, 6, 7}, 1, {5, 6, 7}, 3, {6, 5, 7}},
      {"noSlots", {5}, {5}, 1, {5}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenSlots::assign(c.current, c.wanted, c.primary, c.available, c.slotCount), c.expected) << c.name;
  }
}

TEST(ScreensMessage, EncodesOccupiedSlots) {
  ScreensMessage m;
  m.slots = {{"3", 4294967295u}};
  EXPECT_EQ(*json::encode(m), R"({"slots":[{"id":4294967295,"mid":"3"}],"t":"screens"})");
  EXPECT_EQ(*json::encode(ScreensMessage{}), R"({"slots":[],"t":"screens"})");
}

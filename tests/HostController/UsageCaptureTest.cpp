// The usage totals of an ended session: the first result wins, and everyone
// waiting hears it once, in order.
#include <gtest/gtest.h>

#include "TessalyCore/HostController/UsageCapture.h"

using namespace tessaly;

TEST(UsageCapture, TheFirstResultWinsAndEveryWaiterHearsItOnceInOrder) {
  for (const std::optional<SessionUsage::Totals>& first :
       {std::optional<SessionUsage::Totals>(SessionUsage::Totals{1200, 300, "relay"}),
        std::optional<SessionUsage::Totals>()}) {
    SCOPED_TRACE(first ? "totals" : "no totals");
    UsageCapture capture(SessionUsage::Totals{5, 5, "fallback"});
    std::vector<std::string> heard;
    capture.wait([&](const auto& t) { heard.push_back("a:" + (t ? t->route : "none")); });
    capture.wait([&](const auto& t) { heard.push_back("b:" + (t ? t->route : "none")); });
    EXPECT_FALSE(capture.recorded());

    capture.complete(first);
    capture.complete(SessionUsage::Totals{9, 9, "late"});
    const std::string route = first ? first->route : "none";
    EXPECT_EQ(heard, (std::vector<std::string>{"a:" + route, "b:" + route}));
    EXPECT_TRUE(capture.recorded());
    EXPECT_EQ(capture.result(), first) << "a recorded absence stays an absence";

    capture.wait([&](const auto& t) { heard.push_back("c:" + (t ? t->route : "none")); });
    EXPECT_EQ(heard.back(), "c:" + route) << "a late waiter hears the result at once";
    EXPECT_EQ(capture.fallback()->route, "fallback");
  }
}

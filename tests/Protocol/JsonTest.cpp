#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Protocol/Json.h"

using namespace tessaly;

namespace {
struct Sample {
  double x = 0;
  std::optional<double> y;
  std::vector<int32_t> list;
  template <class V>
  void fields(V& v) {
    v("x", x);
    v("y", y);
    v("list", list);
  }
};
}  // namespace

TEST(JsonRules, NonFiniteNumbersRefuseToEncode) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Sample required;
    required.x = bad;
    EXPECT_FALSE(json::encode(required));
    Sample optional;
    optional.y = bad;
    EXPECT_FALSE(json::encode(optional));
  }
  Sample fine;
  fine.x = 1.5;
  EXPECT_EQ(*json::encode(fine), R"({"list":[],"x":1.5})");
}

TEST(JsonRules, RequiredEmptyValuesAreWritten) {
  EXPECT_EQ(*json::encode(Sample{}), R"({"list":[],"x":0.0})");
}

TEST(JsonRules, DoublesAcceptIntegralNumbersAndErrorsNameTheMember) {
  auto s = json::decode<Sample>(R"({"x":3,"list":[1,2]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x, 3.0);
  std::string error;
  EXPECT_FALSE(json::decode<Sample>(R"({"x":3,"list":[1,"2"]})", &error));
  EXPECT_NE(error.find("list"), std::string::npos);
}

TEST(JsonRules, InvalidUtf8IsReplacedNotThrown) {
  json::Value v = std::string("a\xff" "b");
  EXPECT_NO_THROW(json::dump(v));
}

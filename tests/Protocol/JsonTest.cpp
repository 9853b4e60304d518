/*
 * Pins down the rules of the JSON layer. A type is encoded through its `fields` visitor.
 * Non-finite numbers are refused and required members are written even when empty. Integral JSON
 * numbers are read into doubles, decode errors name the failing member, and invalid UTF-8 is
 * replaced. Members can carry their own codec, such as a custom codec type or `json::Rounded`.
 * `encode` and `decode` report failure through an empty result, and `decode` can also fill an
 * error string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessalyCore/Protocol/Json.h"

using namespace tessaly;

namespace {
// `x` is a required double, `y` is an optional one and `list` is a required vector, so one type
// covers required, optional and container members.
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
  // NaN and both infinities must make `encode` fail, whether the bad value sits in the required
  // `x` or in the optional `y`.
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
  // Members come out in key order, so `list` precedes `x`, and the unset optional `y` is left out
  // entirely.
  EXPECT_EQ(*json::encode(fine), R"({"list":[],"x":1.5})");
}

TEST(JsonRules, RequiredEmptyValuesAreWritten) {
  // A default `x` of 0 is written as `0.0`, keeping the decimal point, and the empty vector as
  // `[]`.
  EXPECT_EQ(*json::encode(Sample{}), R"({"list":[],"x":0.0})");
}

TEST(JsonRules, DoublesAcceptIntegralNumbersAndErrorsNameTheMember) {
  // The JSON integer 3 is accepted for the double `x`.
  auto s = json::decode<Sample>(R"({"x":3,"list":[1,2]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->x, 3.0);
  std::string error;
  // A string inside the `int32_t` list fails the whole decode, and the error text must mention the
  // member `list`.
  EXPECT_FALSE(json::decode<Sample>(R"({"x":3,"list":[1,"2"]})", &error));
  EXPECT_NE(error.find("list"), std::string::npos);
}

TEST(JsonRules, InvalidUtf8IsReplacedNotThrown) {
  json::Value v = std::string("a\xff" "b");
  EXPECT_EQ(json::dump(v), "\"a\xEF\xBF\xBD" "b\"");  // U+FFFD in place of the bad byte
}

namespace {
// A member with its own wire form: an integer carried as a decimal string.
struct DecimalText {
  // Goes through `fromValue<std::string>`, so a JSON number fails here (see `"count":5` below).
  // Empty or non-digit text throws `DecodeError`, which `decode` turns into an empty result.
  static int64_t decode(const json::Value& v) {
    auto s = json::fromValue<std::string>(v);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) throw json::DecodeError("expected digits");
    return std::stoll(s);
  }
  // Writes the integer as its decimal text, for example 42 becomes `"42"`.
  static void encode(int64_t i, json::Value& out) { out = std::to_string(i); }
};

// The third argument to the visitor picks the codec. For the optional `extra`, the codec handles
// the contained value, and an absent value is not written.
struct WithCodecs {
  int64_t count = 0;
  std::optional<int64_t> extra;
  double ratio = 0;
  template <class V>
  void fields(V& v) {
    v("count", count, DecimalText{});
    v("extra", extra, DecimalText{});
    v("ratio", ratio, json::Rounded<2>{});
  }
};
}  // namespace

TEST(JsonRules, MembersWithTheirOwnCodec) {
  WithCodecs w;
  w.count = 42;
  w.ratio = 0.125;  // exactly 12.5 hundredths: away from zero
  EXPECT_EQ(*json::encode(w), R"({"count":"42","ratio":0.13})");
  w.extra = 7;
  w.ratio = -0.125;
  // Negative halves round away from zero as well: -12.5 hundredths becomes -0.13.
  EXPECT_EQ(*json::encode(w), R"({"count":"42","extra":"7","ratio":-0.13})");

  // A null `extra` reads as absent, and the integral `ratio` 1 is accepted through `Rounded`.
  auto back = json::decode<WithCodecs>(R"({"count":"5","extra":null,"ratio":1})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->count, 5);
  EXPECT_FALSE(back->extra);
  std::string error;
  EXPECT_FALSE(json::decode<WithCodecs>(R"({"count":5,"ratio":1})", &error));
  EXPECT_NE(error.find("count"), std::string::npos);
  // Leaving out the required `count` fails even though its codec reads strings.
  EXPECT_FALSE(json::decode<WithCodecs>(R"({"ratio":1})"));
  EXPECT_FALSE(json::decode<WithCodecs>(R"({"count":"1","extra":"x","ratio":1})"));
}

TEST(JsonRules, RoundedKeepsWhatItCannotRound) {
  // `Rounded` returns values too large to scale, such as ±1e300, unchanged, and NaN stays NaN.
  EXPECT_EQ(json::Rounded<5>::round(1e300), 1e300);
  EXPECT_EQ(json::Rounded<5>::round(-1e300), -1e300);
  // With no decimals, halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
  EXPECT_EQ(json::Rounded<0>::round(2.5), 3.0);
  EXPECT_EQ(json::Rounded<0>::round(-2.5), -3.0);
  EXPECT_TRUE(std::isnan(json::Rounded<5>::round(std::nan(""))));
}

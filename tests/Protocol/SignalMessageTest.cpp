/*
 * Pins down the wire form of `SignalMessage` and `IceServerConfig`. Only members that are present
 * are written, and the output has no spaces. Every member survives an encode and decode round
 * trip. A parameterised table pins which texts decode, covering the required text member `t`,
 * ignored unknown members, null optionals, the 32-bit range of `sdpMLineIndex`, the 64-bit range
 * of `seconds`, and strict booleans. The `urls` member of an ICE server may be one string or an
 * array.
 */
#include <gtest/gtest.h>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Protocol/WireProtocol.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;

namespace {

// Parses the encoded text back into a `json::Value`, so the comparisons below ignore member order
// and spacing.
json::Value encoded(const SignalMessage& m) {
  auto text = json::encode(m);
  EXPECT_TRUE(text.has_value());
  return *json::parse(*text);
}

}  // namespace

TEST(SignalMessage, EncodesOnlyPresentMembers) {
  // A message built from its type alone encodes to just the `t` member.
  EXPECT_EQ(encoded(SignalMessage("pairing-closed")), json::Value({{"t", "pairing-closed"}}));

  SignalMessage offer("offer");
  offer.sdp = "v=0";
  offer.nonce = "nonce-0f3a9c";
  test::usedSecret(*offer.nonce);
  // A present boolean is written even when false; presence, not value, decides what is encoded.
  offer.pairing = false;
  EXPECT_EQ(encoded(offer), json::Value::parse(R"({"t":"offer","sdp":"v=0","nonce":"nonce-0f3a9c","pairing":false})"));

  SignalMessage ice("ice");
  ice.candidate = "candidate:1";
  // An index of 0 is written as well, since it is set.
  ice.sdpMLineIndex = 0;
  EXPECT_EQ(encoded(ice), json::Value::parse(R"({"t":"ice","candidate":"candidate:1","sdpMLineIndex":0})"));
}

TEST(SignalMessage, EncodingIsCompact) {
  SignalMessage m("notice");
  m.code = "auth-failed";
  auto text = json::encode(m);
  ASSERT_TRUE(text);
  // Any space in the output would mean pretty-printed rather than compact JSON.
  EXPECT_EQ(text->find(' '), std::string::npos);
}

TEST(SignalMessage, RoundTripsEveryMember) {
  SignalMessage m("host-hello");
  m.v = WireProtocol::version;
  m.deviceId = "123456789";
  m.sdp = "s";
  m.candidate = "c";
  m.sdpMid = "0";
  // The largest 32-bit value, the top of the range the decode table accepts for this member.
  m.sdpMLineIndex = 2147483647;
  m.code = "busy";
  // The first server has only a URL and the second also has a username and a credential, so both
  // optional members are exercised in both states.
  m.iceServers = std::vector<IceServerConfig>{{{"stun:a"}, std::nullopt, std::nullopt}, {{"turn:b"}, "u", "turn-credential-7d1"}};
  m.nonce = "nonce-b81e44";
  m.proof = "proof-5ac0e2";
  for (const auto& secret : {"turn-credential-7d1", "nonce-b81e44", "proof-5ac0e2"}) test::usedSecret(secret);
  m.mode = "temp";
  m.device = "d";
  m.pairing = true;
  m.name = "Mac";
  m.seconds = 30;
  m.provider = "google.com";
  m.email = "a@b.c";
  m.from = "uid";
  m.fromName = "Ann";
  m.session = "s1";
  auto back = json::decode<SignalMessage>(*json::encode(m));
  ASSERT_TRUE(back);
  // Equality covers every member, so a member lost in either direction fails here.
  EXPECT_EQ(*back, m);
  // Guards against an equality that ignores members: the full message must differ from a bare one
  // of the same type.
  EXPECT_NE(*back, SignalMessage("host-hello"));
}

// `name` becomes the test's suffix through the lambda at the end of the instantiation.
struct DecodeCase {
  const char* name;
  const char* text;
  bool decodes;
};

class SignalMessageDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SignalMessageDecode, FollowsTheJsonRules) {
  const auto& c = GetParam();
  EXPECT_EQ(json::decode<SignalMessage>(c.text).has_value(), c.decodes) << c.text;
}

// `t` must be a string and present. Unknown members are ignored. `sdpMLineIndex` accepts
// -2147483648 through 2147483647 and the integral double 1.0, but not 1.5 or a string. `pairing`
// must be a real boolean. `seconds` accepts up to 9223372036854775807, and the double 2^63 is
// refused like the integer just past the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalMessageDecode,
    ::testing::Values(DecodeCase{"minimal", R"({"t":"ice"})", true},
                      DecodeCase{"nullOptional", R"({"t":"ice","sdpMid":null})", true},
                      DecodeCase{"unknownMember", R"({"t":"ice","other":[1,2]})", true},
                      DecodeCase{"missingT", R"({"sdp":"x"})", false},
                      DecodeCase{"nullT", R"({"t":null})", false},
                      DecodeCase{"numberT", R"({"t":5})", false},
                      DecodeCase{"notObject", R"(["t","ice"])", false},
                      DecodeCase{"notJson", R"({"t":"ice")", false},
                      DecodeCase{"empty", "", false},
                      DecodeCase{"index32Max", R"({"t":"ice","sdpMLineIndex":2147483647})", true},
                      DecodeCase{"index32Min", R"({"t":"ice","sdpMLineIndex":-2147483648})", true},
                      DecodeCase{"indexOver32", R"({"t":"ice","sdpMLineIndex":2147483648})", false},
                      DecodeCase{"indexUnder32", R"({"t":"ice","sdpMLineIndex":-2147483649})", false},
                      DecodeCase{"indexFraction", R"({"t":"ice","sdpMLineIndex":1.5})", false},
                      DecodeCase{"indexIntegralDouble", R"({"t":"ice","sdpMLineIndex":1.0})", true},
                      DecodeCase{"indexString", R"({"t":"ice","sdpMLineIndex":"1"})", false},
                      DecodeCase{"pairingNumber", R"({"t":"offer","pairing":1})", false},
                      DecodeCase{"pairingString", R"({"t":"offer","pairing":"true"})", false},
                      DecodeCase{"seconds64", R"({"t":"x","seconds":9223372036854775807})", true},
                      DecodeCase{"secondsOver64", R"({"t":"x","seconds":9223372036854775808})", false},
                      DecodeCase{"seconds2pow63AsDouble", R"({"t":"x","seconds":9.223372036854775808e18})", false},
                      DecodeCase{"badIceServer", R"({"t":"host-ready","iceServers":[{"urls":5}]})", false},
                      DecodeCase{"iceServersNotArray", R"({"t":"host-ready","iceServers":{}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The null `sdpMid` reads as absent, while the index 0 keeps its value.
TEST(SignalMessage, NullOptionalReadsAsAbsent) {
  auto m = json::decode<SignalMessage>(R"({"t":"ice","sdpMid":null,"sdpMLineIndex":0})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->sdpMid.has_value());
  EXPECT_EQ(m->sdpMLineIndex, 0);
}

TEST(IceServerConfig, UrlsFromStringOrArray) {
  // A single string becomes a one-element list, and it is encoded back as an array.
  auto one = json::decode<IceServerConfig>(R"({"urls":"stun:x:3478"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->urls, std::vector<std::string>{"stun:x:3478"});
  EXPECT_EQ(*json::encode(*one), R"({"urls":["stun:x:3478"]})");

  // An empty URL string is kept as one empty entry, not dropped.
  auto emptyString = json::decode<IceServerConfig>(R"({"urls":""})");
  ASSERT_TRUE(emptyString);
  EXPECT_EQ(emptyString->urls, std::vector<std::string>{""});

  auto none = json::decode<IceServerConfig>(R"({"urls":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->urls.empty());
  EXPECT_EQ(*json::encode(*none), R"({"urls":[]})");

  // URLs are kept exactly as given: no trimming and no removal of duplicates.
  auto dup = json::decode<IceServerConfig>(R"({"urls":[" a","a","a"],"username":"u","credential":"c"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->urls, (std::vector<std::string>{" a", "a", "a"}));
  EXPECT_EQ(dup->username, "u");

  // Refused inputs are a missing `urls`, a null, a number, a non-string element, and a username
  // that is not text.
  for (const char* bad : {R"({})", R"({"urls":null})", R"({"urls":5})", R"({"urls":[1]})", R"({"urls":"a","username":3})"}) {
    EXPECT_FALSE(json::decode<IceServerConfig>(bad)) << bad;
  }
}

// The wire protocol version is pinned at 1.
TEST(WireProtocol, VersionIsOne) { EXPECT_EQ(WireProtocol::version, 1); }

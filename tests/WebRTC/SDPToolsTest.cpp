#include <gtest/gtest.h>

#include "TessalyCore/WebRTC/SDPTools.h"

using namespace tessaly;

namespace {
const std::string kPairs =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string kHex = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

std::string sdpWith(const std::string& fingerprintLines) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n" + fingerprintLines + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
}
}  // namespace

TEST(SDPTools, FingerprintRules) {
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<std::string> result;
  };
  const std::string pairs31 = kPairs.substr(3);
  const Case cases[] = {
      {"upperCaseBecomesLower", sdpWith("a=fingerprint:sha-256 " + kPairs + "\r\n"), kHex},
      {"emptyPiecesDropped", sdpWith("a=fingerprint:sha-256 :" + kPairs + "::\r\n"), kHex},
      {"31Pairs", sdpWith("a=fingerprint:sha-256 " + pairs31 + "\r\n"), std::nullopt},
      {"33Pairs", sdpWith("a=fingerprint:sha-256 " + kPairs + ":00\r\n"), std::nullopt},
      {"threeCharPair", sdpWith("a=fingerprint:sha-256 ABC" + kPairs.substr(2) + "\r\n"), std::nullopt},
      {"oneCharPair", sdpWith("a=fingerprint:sha-256 A" + kPairs.substr(2) + "\r\n"), std::nullopt},
      {"nonHex", sdpWith("a=fingerprint:sha-256 G" + kPairs.substr(1) + "\r\n"), std::nullopt},
      {"trailingSpace", sdpWith("a=fingerprint:sha-256 " + kPairs + " \r\n"), std::nullopt},
      {"firstOnlyEvenIfMalformed",
       sdpWith("a=fingerprint:sha-256 XX\r\na=fingerprint:sha-256 " + kPairs + "\r\n"), std::nullopt},
      {"sha1Only", sdpWith("a=fingerprint:sha-1 " + kPairs.substr(0, 59) + "\r\n"), std::nullopt},
      {"none", sdpWith(""), std::nullopt},
      {"lfOnlyIsOneLine", "v=0\na=fingerprint:sha-256 " + kPairs + "\n", std::nullopt},
      {"lfOnlyAtStart", "a=fingerprint:sha-256 " + kPairs, kHex},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SDPTools::fingerprint(c.sdp), c.result) << c.name;
  }
}

TEST(SDPTools, RaisesLevelNeverLowers) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {"raised", "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e033"},
      {"upperHex", "a=fmtp:102 profile-level-id=42E01F;level-asymmetry-allowed=1",
       "a=fmtp:102 profile-level-id=42E033;level-asymmetry-allowed=1"},
      {"higherKept", "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=640c34",
       "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=640c34"},
      {"equalKept", "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e033",
       "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e033"},
      {"noAsymmetry", "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f",
       "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f"},
      {"nonHexLevel", "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e0zz",
       "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e0zz"},
      {"tooShort", "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e0",
       "a=fmtp:102 level-asymmetry-allowed=1;profile-level-id=42e0"},
      {"notFmtp", "a=rtpmap:102 level-asymmetry-allowed=1;profile-level-id=42e01f",
       "a=rtpmap:102 level-asymmetry-allowed=1;profile-level-id=42e01f"},
  };
  for (const auto& c : cases) {
    std::string sdp = "v=0\r\n" + c.line + "\r\na=end\r\n";
    EXPECT_EQ(SDPTools::raiseH264Level(sdp, 51), "v=0\r\n" + c.expected + "\r\na=end\r\n") << c.name;
  }
}

TEST(SDPTools, LevelRaiseKeepsOtherTextByteForByte) {
  const std::string plain = "v=0\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n";
  EXPECT_EQ(SDPTools::raiseH264Level(plain, 51), plain);
  const std::string lfOnly = "v=0\na=fmtp:1 x\n";
  EXPECT_EQ(SDPTools::raiseH264Level(lfOnly, 51), lfOnly);
  EXPECT_EQ(SDPTools::raiseH264Level("", 51), "");
}

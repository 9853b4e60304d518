#include <gtest/gtest.h>

#include <limits>

#include "TessalyCore/Security/PasswordHasher.h"
#include "TessalyCore/Support/Crypto.h"
#include "TestSupport/Hex.h"
#include "TestSupport/LogAudit.h"

using namespace tessaly;
using test::hex;

TEST(Crypto, MatchesPublishedDigestsAndMacs) {
  EXPECT_EQ(hex(Crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  const std::string jefe = "Jefe";
  EXPECT_EQ(hex(Crypto::hmacSha256(Bytes(jefe.begin(), jefe.end()), "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key and an empty message are accepted like any other.
  EXPECT_EQ(hex(Crypto::hmacSha256(Bytes{}, "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(PasswordHasher, DeriveMatchesPublishedPbkdf2HmacSha256Vectors) {
  struct Vector {
    std::string password;
    std::string salt;
    uint32_t iterations;
    std::string expectedPrefix;  // the published output, cut to at most 32 bytes
  };
  using namespace std::string_literals;
  const Vector vectors[] = {
      // RFC 7914, section 11.
      {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password", "NaCl", 80000, "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      // The widely published PBKDF2-HMAC-SHA256 set after RFC 6070.
      {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      {"pass\0word"s, "sa\0lt"s, 4096, "89b69d0516f829893c696226650a8687"},
  };
  for (const auto& v : vectors) {
    const Bytes key = PasswordHasher::derive(v.password, Bytes(v.salt.begin(), v.salt.end()), v.iterations);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(hex(key).substr(0, v.expectedPrefix.size()), v.expectedPrefix) << v.password << " " << v.iterations;
  }
}

TEST(PasswordHasher, MakeDrawsAFreshSaltAndVerifiesOnlyTheExactPassword) {
  test::usedSecret("correct horse");
  const auto a = PasswordHasher::make("correct horse", 1000).value();
  const auto b = PasswordHasher::make("correct horse", 1000).value();
  EXPECT_EQ(a.salt.size(), 16u);
  EXPECT_EQ(a.hash.size(), 32u);
  EXPECT_EQ(a.iterations, 1000);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.hash, b.hash);
  EXPECT_TRUE(PasswordHasher::verify("correct horse", a));
  EXPECT_TRUE(PasswordHasher::verify("correct horse", b));
  // No trimming, case folding or Unicode normalisation.
  for (const char* wrong : {"correct horse ", "Correct horse", "correct hors", ""}) {
    EXPECT_FALSE(PasswordHasher::verify(wrong, a)) << wrong;
  }
  const auto composed = PasswordHasher::make("caf\xC3\xA9", 1000).value();  // é as one scalar
  EXPECT_FALSE(PasswordHasher::verify("cafe\xCC\x81", composed));   // e + combining acute
}

TEST(PasswordHasher, ARecordWithAnImpossibleCountNeverVerifies) {
  test::usedSecret("secret-pass");
  auto record = PasswordHasher::make("secret-pass", 1000).value();
  for (int64_t count : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                        int64_t{std::numeric_limits<uint32_t>::max()} + 1, std::numeric_limits<int64_t>::max()}) {
    auto damaged = record;
    damaged.iterations = count;
    EXPECT_FALSE(PasswordHasher::verify("secret-pass", damaged)) << count;
  }
  // Checking uses the record's own count.
  record.iterations = 999;
  EXPECT_FALSE(PasswordHasher::verify("secret-pass", record));
}

TEST(PasswordHasher, ConstantTimeEqualComparesLengthThenEveryByte) {
  Bytes a(32, 7);
  Bytes lastDiffers = a;
  lastDiffers.back() ^= 1;
  EXPECT_TRUE(PasswordHasher::constantTimeEqual(a, a));
  EXPECT_FALSE(PasswordHasher::constantTimeEqual(a, lastDiffers));
  EXPECT_FALSE(PasswordHasher::constantTimeEqual(Bytes(31, 7), a));
  EXPECT_TRUE(PasswordHasher::constantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_FALSE(PasswordHasher::constantTimeEqual(Bytes{}, Bytes{0}));
}

TEST(PasswordRecord, StoresStandardBase64AndRequiresEveryMember) {
  PasswordRecord record{Bytes{0xFB, 0xFF, 0x00}, Bytes{0xFF}, 600000};
  const auto text = record.json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"hash":"/w==","iterations":600000,"salt":"+/8A"})");
  EXPECT_EQ(PasswordRecord::fromJson(*text), record);
  // Member order does not matter; extra members are ignored.
  EXPECT_EQ(PasswordRecord::fromJson(R"({"iterations":600000,"salt":"+/8A","x":1,"hash":"/w=="})"), record);
  for (const char* bad : {R"({"hash":"/w==","iterations":1})", R"({"salt":"+/8A","iterations":1})",
                          R"({"salt":"+/8A","hash":"/w=="})", R"({"salt":"-_8A","hash":"/w==","iterations":1})",
                          R"({"salt":"+/8A","hash":"/w","iterations":1})",
                          R"({"salt":"+/8A","hash":"/w==","iterations":"1"})", "[]", "not json"}) {
    EXPECT_FALSE(PasswordRecord::fromJson(bad)) << bad;
  }
}

TEST(CryptoDeathTest, AnUnderivableKeyStopsTheProcess) {
  EXPECT_DEATH(Crypto::pbkdf2Sha256("x", Bytes{1}, 0, 32), "");
}

TEST(PasswordHasher, ACountOutOfRangeIsAnErrorNotTheEndOfTheProcess) {
  for (int64_t count : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                        int64_t{std::numeric_limits<uint32_t>::max()} + 1, std::numeric_limits<int64_t>::max()}) {
    auto record = PasswordHasher::make("secret-pass", count);
    ASSERT_FALSE(record) << count;
    EXPECT_NE(record.error().find(std::to_string(count)), std::string::npos) << record.error();
  }
  auto lowest = PasswordHasher::make("x", 1);
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->iterations, 1);
}

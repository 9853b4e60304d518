/*
 * Tests HostConfig's address and certificate helpers: validRelayURL normalises or refuses typed
 * relay addresses, relayURL chooses among the environment, the saved defaults and the built-in
 * relay, viewer links come from a relay URL or a host, LAN host and port come from the
 * environment, and the certificate functions turn a PEM file into a fingerprint or a DER copy for
 * sharing. Helpers build PEM text from made-up bytes and read inodes to tell whether a file was
 * rewritten.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TessalyCore/Signal/HostConfig.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Crypto.h"
#include "TestSupport/TempFolder.h"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

// An absent URL prints as "(absent)", so refusals compare as strings beside normalised URLs.
std::string textOf(const std::optional<Url>& url) { return url ? url->text() : "(absent)"; }

struct AddressCase {
  std::string typed;
  std::string expected;  // "(absent)" when refused
};

class ValidRelayURL : public ::testing::TestWithParam<AddressCase> {};

// A certificate body of some bytes, in PEM form with the given line ending.
std::string pemOf(const Bytes& der, const std::string& eol = "\n") {
  auto base64 = Base64URL::encodeStandard(der);
  std::string out = "-----BEGIN CERTIFICATE-----" + eol;
  // Standard base64 in 64-character lines: 300 bytes give 400 characters, so six full lines and
  // one of 16.
  for (size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + eol;
  return out + "-----END CERTIFICATE-----" + eol;
}

Bytes someDer(uint8_t seed) {
  Bytes der(300);
  // Each byte is seed + 7i wrapped to 8 bits (seed 3 gives 3, 10, 17, …), so different seeds give
  // different bodies.
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(seed + i * 7);
  return der;
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  // Answers 0 when stat fails.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST_P(ValidRelayURL, NormalisesOrRefuses) {
  EXPECT_EQ(textOf(HostConfig::validRelayURL(GetParam().typed)), GetParam().expected) << GetParam().typed;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ValidRelayURL,
    ::testing::Values(AddressCase{"relay.example.com", "wss://relay.example.com/ws"},
                      AddressCase{"  relay.example.com\n", "wss://relay.example.com/ws"},
                      AddressCase{"ws://relay.example.com", "(absent)"},
                      AddressCase{"ws://localhost", "ws://localhost/ws"},
                      AddressCase{"ws://127.0.0.1:8080/", "ws://127.0.0.1:8080/ws"},
                      AddressCase{"ws://[::1]:9000/ws", "ws://[::1]:9000/ws"},
                      AddressCase{"wss://relay.example.com/other", "(absent)"},
                      AddressCase{"wss://relay.example.com/ws/", "(absent)"},
                      AddressCase{"wss://relay.example.com/ws?x=1", "(absent)"},
                      AddressCase{"wss://relay.example.com/ws#", "(absent)"},
                      AddressCase{"wss://user:pw@relay.example.com/ws", "(absent)"},
                      AddressCase{"wss://relay.example.com:8443", "wss://relay.example.com:8443/ws"},
                      AddressCase{"WSS://Relay.EXAMPLE.com/ws", "wss://relay.example.com/ws"},
                      AddressCase{"wss://[2001:DB8::1]:443/ws", "wss://[2001:DB8::1]:443/ws"},
                      AddressCase{"wss://rel_ay.example.com", "(absent)"},
                      AddressCase{"https://relay.example.com/ws", "(absent)"},
                      AddressCase{"", "(absent)"},
                      AddressCase{" \n", "(absent)"}));

TEST(HostConfig, ValidRelayURLCountsCharactersUpTo253) {
  // "wss://" is added in front of a bare host and not counted.
  std::string host253 = std::string(250, 'a') + ".io";
  EXPECT_EQ(textOf(HostConfig::validRelayURL(host253)), "wss://" + host253 + "/ws");
  EXPECT_FALSE(HostConfig::validRelayURL(host253 + "o"));
}

TEST(HostConfig, RelayURLPrefersTheEnvironmentThenTheDefaults) {
  test::TempFolder tmp;
  UserDefaults defaults(tmp / "defaults.json");
  const std::string fallback = HostConfig::defaultRelay;
  // With neither an environment value nor a saved one, the built-in relay is used.
  EXPECT_EQ(HostConfig::relayURL({}, defaults).text(), fallback);

  ASSERT_TRUE(defaults.setString(HostConfig::defaultsKey, "wss://saved.example.com/ws"));
  EXPECT_EQ(HostConfig::relayURL({}, defaults).text(), "wss://saved.example.com/ws");
  // The environment wins over the saved value.
  EXPECT_EQ(HostConfig::relayURL({{"TESSALY_RELAY", "ws://10.0.0.2:9/ws"}}, defaults).text(), "ws://10.0.0.2:9/ws");
  // A value that is not a ws or wss URL gives the default, never the saved one.
  EXPECT_EQ(HostConfig::relayURL({{"TESSALY_RELAY", "https://relay.example.com/ws"}}, defaults).text(), fallback);
  EXPECT_EQ(HostConfig::relayURL({{"TESSALY_RELAY", ""}}, defaults).text(), fallback);

  // A saved value that is not a URL, or not even a string, falls back to the built-in relay.
  ASSERT_TRUE(defaults.setString(HostConfig::defaultsKey, "not a url"));
  EXPECT_EQ(HostConfig::relayURL({}, defaults).text(), fallback);
  ASSERT_TRUE(defaults.setValue(HostConfig::defaultsKey, json::Value(5)));
  EXPECT_EQ(HostConfig::relayURL({}, defaults).text(), fallback);
}

TEST(HostConfig, ViewerLinks) {
  // ws becomes http and wss becomes https; host and port are kept, path and query dropped, and
  // "/#d=" plus the code appended.
  EXPECT_EQ(HostConfig::viewerLink(*Url::parse("wss://relay.example.com:443/ws"), "123456789"),
            "https://relay.example.com:443/#d=123456789");
  EXPECT_EQ(HostConfig::viewerLink(*Url::parse("ws://127.0.0.1:8080/ws?x=1"), "123456789"),
            "http://127.0.0.1:8080/#d=123456789");
  EXPECT_EQ(HostConfig::viewerLink(*Url::parse("WSS://relay.example.com/ws"), "1"), "https://relay.example.com/#d=1");
  // firebaseLink always uses https and appends the code as given, even an empty one.
  EXPECT_EQ(HostConfig::firebaseLink("viewer.example.com", "123456789"), "https://viewer.example.com/#d=123456789");
  EXPECT_EQ(HostConfig::firebaseLink("viewer.example.com", ""), "https://viewer.example.com/#d=");
}

TEST(HostConfig, LanHostAndPort) {
  EXPECT_EQ(HostConfig::lanHost({{"TESSALY_LAN_HOST", "mac.local"}}), "mac.local");
  EXPECT_EQ(HostConfig::lanHost({{"TESSALY_LAN_HOST", ""}}), "");
  // Without the variable some non-empty host name is answered.
  EXPECT_FALSE(HostConfig::lanHost({}).empty());

  // Plain decimal with at most one leading sign is taken as is, "-1" included; a letter, a doubled
  // sign, a leading space, hex, a lone sign, an empty value or an out-of-range number gives 8443.
  const std::pair<const char*, int> ports[] = {{"443", 443},  {"4a", 8443},  {"", 8443},         {"-1", -1},
                                               {"+80", 80},   {"+-1", 8443}, {"99999999999", 8443}, {" 80", 8443},
                                               {"0x50", 8443}, {"-", 8443}};
  for (auto [value, expected] : ports) {
    EXPECT_EQ(HostConfig::lanPort({{"TESSALY_LAN_PORT", value}}), expected) << "\"" << value << "\"";
  }
  EXPECT_EQ(HostConfig::lanPort({}), 8443);
}

TEST(HostConfig, TlsDirectoryIsInTheApplicationSupportFolder) {
  EXPECT_EQ(HostConfig::tlsDirectory().filename(), "tls");
  EXPECT_EQ(HostConfig::tlsDirectory().parent_path().filename(), "Pellora");
}

TEST(HostConfig, CertificateFingerprint) {
  test::TempFolder tmp;
  auto der = someDer(3);
  AtomicFile::write(tmp / "cert.pem", pemOf(der));
  auto digest = Crypto::sha256(der.data(), der.size());
  auto fingerprint = HostConfig::certificateFingerprint(tmp / "cert.pem");
  ASSERT_TRUE(fingerprint);
  // 95 characters is 32 digest bytes as two hex digits each (64) plus 31 colons; the first three
  // are the uppercase first byte and a colon.
  EXPECT_EQ(fingerprint->size(), 95u);
  char first[3];
  std::snprintf(first, sizeof first, "%02X", digest[0]);
  EXPECT_EQ(fingerprint->substr(0, 3), std::string(first) + ":");

  AtomicFile::write(tmp / "crlf.pem", pemOf(der, "\r\n"));
  AtomicFile::write(tmp / "empty.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  AtomicFile::write(tmp / "junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  // CRLF line endings, an empty body, text that is not base64 and a missing file each give no
  // fingerprint.
  for (const char* name : {"crlf.pem", "empty.pem", "junk.pem", "missing.pem"}) {
    EXPECT_FALSE(HostConfig::certificateFingerprint(tmp / name)) << name;
  }
}

TEST(HostConfig, CertificateForSharingWritesTheCopyOnce) {
  test::TempFolder tmp;
  auto der = someDer(9);
  AtomicFile::write(tmp / "cert.pem", pemOf(der));
  auto shared = HostConfig::certificateForSharing(tmp.path());
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, tmp / "Pellora.crt");
  // The copy holds the raw DER bytes, not the PEM text.
  EXPECT_EQ(AtomicFile::read(*shared), std::string(der.begin(), der.end()));
  auto inode = inodeOf(*shared);

  // A copy that holds the bytes already is left alone (an atomic write would
  // give the file a new inode).
  EXPECT_EQ(HostConfig::certificateForSharing(tmp.path()), shared);
  EXPECT_EQ(inodeOf(*shared), inode);

  // A new certificate replaces a stale copy.
  auto newer = someDer(42);
  AtomicFile::write(tmp / "cert.pem", pemOf(newer));
  // Different bytes make the copy stale, so it is rewritten at the same path.
  EXPECT_EQ(HostConfig::certificateForSharing(tmp.path()), shared);
  EXPECT_EQ(AtomicFile::read(*shared), std::string(newer.begin(), newer.end()));
}

TEST(HostConfig, CertificateForSharingAnswersNothingWithoutAGoodCopy) {
  test::TempFolder tmp;
  EXPECT_FALSE(HostConfig::certificateForSharing(tmp.path()));  // no cert.pem
  EXPECT_FALSE(fs::exists(tmp / "Pellora.crt"));

  AtomicFile::write(tmp / "cert.pem", pemOf(someDer(1), "\r\n"));
  // A certificate with CRLF line endings is refused as for the fingerprint, and no copy is
  // written.
  EXPECT_FALSE(HostConfig::certificateForSharing(tmp.path()));
  EXPECT_FALSE(fs::exists(tmp / "Pellora.crt"));

  // "Pellora.crt" is a folder: the copy cannot be written and is not answered.
  AtomicFile::write(tmp / "cert.pem", pemOf(someDer(1)));
  fs::create_directory(tmp / "Pellora.crt");
  // With a folder in its place the copy cannot be written, so no path is answered.
  EXPECT_FALSE(HostConfig::certificateForSharing(tmp.path()));
}

// The update finder against an update site of the test's own (HTTPS on
// loopback, a signing key made at test time): which lists yield an entry,
// which signatures hold, and what a download leaves on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "TessalyLinux/HttpClientCurl.h"
#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/Update/UpdateKey.h"
#include "TessalyCore/Update/Updater.h"
#include "TestSupport/HttpsTestServer.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/UpdateSigner.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using namespace tessaly::test;
namespace fs = std::filesystem;
using Kind = Updater::UpdateError::Kind;

namespace {

const std::string kPlatform = "linux";
const std::string kArch = "x86_64";

std::string digestOf(const std::string& bytes) {
  SHA256Streaming h;
  h.update(bytes);
  return h.finish();
}

class UpdaterTest : public ::testing::Test {
 protected:
  // A list entry signed by the test's key; `edit` changes it after signing.
  json::Value entry(const std::string& version, const std::string& file,
                    const std::function<void(json::Value&)>& edit = nullptr) const {
    json::Value e = {{"version", version},
                     {"url", "files/app-" + version + ".zip"},
                     {"runtime", "x11"},
                     {"sha256", digestOf(file)},
                     {"size", static_cast<int64_t>(file.size())}};
    e["sig"] = signer.sign(Updater::signedMessage(kPlatform, kArch, version, "x11", e["sha256"], e["size"]));
    if (edit) edit(e);
    return e;
  }
  static std::string list(const json::Value& e, const json::Value& notes = "Fixes.") {
    json::Value root = {{"schema", 1}, {kPlatform, {{kArch, e}}}};
    if (!notes.is_null()) root["notes"] = notes;
    return root.dump();
  }
  Updater::Target target() const { return {site.url() + "/updates/", kPlatform, kArch, signer.publicKeyBase64()}; }

  Expected<std::optional<Updater::Asset>, Updater::Failure> check(const std::string& current) {
    std::optional<Expected<std::optional<Updater::Asset>, Updater::Failure>> result;
    Updater::check(target(), current, *http, dispatcher.main(), [&](auto r) { result.emplace(std::move(r)); });
    EXPECT_TRUE(pumpUntil(dispatcher, [&] { return result.has_value(); }));
    return std::move(*result);
  }

  struct Outcome {
    std::optional<Updater::Failure> failure;  // none: success
    std::vector<double> progress;
  };
  Outcome download(const Updater::Asset& asset, const fs::path& destination) {
    Outcome outcome;
    bool finished = false;
    Updater::download(
        asset, target(), destination.string(), *http, dispatcher.main(),
        [&](double p) { outcome.progress.push_back(p); },
        [&](Expected<void, Updater::Failure> r) {
          if (!r) outcome.failure = r.error();
          finished = true;
        });
    EXPECT_TRUE(pumpUntil(dispatcher, [&] { return finished; }));
    return outcome;
  }
  static Updater::Failure error(Kind kind) { return Updater::UpdateError::of(kind); }
  // The finder's own error, if that is what failed.
  static std::optional<Updater::UpdateError> own(const Updater::Failure& f) {
    if (auto* e = std::get_if<Updater::UpdateError>(&f)) return *e;
    return std::nullopt;
  }

  UpdateSigner signer;
  HttpsTestServer site;
  VirtualDispatcher dispatcher;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClientCurl>(HttpClientCurl::Options{.caFile = site.caFile()});
  TempFolder folder;
};

TEST_F(UpdaterTest, ANewerSignedEntryIsFoundAndAnEqualOrOlderOneIsNot) {
  site.route("/updates/latest.json", HttpsTestServer::Reply::json(200, list(entry("1.4.0", "zip"))));
  auto found = check("1.3.9");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.4.0");
  EXPECT_EQ((*found)->notes, "Fixes.");
  EXPECT_EQ((*found)->url, "files/app-1.4.0.zip");
  auto request = site.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("Accept"), "application/json");

  for (const char* current : {"1.4.0", "1.4", "1.10"}) {
    auto none = check(current);
    ASSERT_TRUE(none) << current;
    EXPECT_FALSE(none->has_value()) << current;
  }
}

TEST_F(UpdaterTest, AFailedFetchOrAListOffTheSiteIsAnError) {
  site.route("/updates/latest.json", HttpsTestServer::Reply::json(404, "{}"));
  auto missing = check("1.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(own(missing.error()), Updater::UpdateError::http(404));
  EXPECT_EQ(Updater::describe(missing.error()), "HTTP 404");

  site.route("/updates/latest.json", HttpsTestServer::Reply::notHttp());
  auto broken = check("1.0");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<HttpError>(broken.error()));

  // A plain-http site elsewhere than this machine is not an update site.
  std::optional<Expected<std::optional<Updater::Asset>, Updater::Failure>> result;
  Updater::check({"http://updates.example/", kPlatform, kArch, signer.publicKeyBase64()}, "1.0", *http, dispatcher.main(),
                 [&](auto r) { result.emplace(std::move(r)); });
  ASSERT_TRUE(pumpUntil(dispatcher, [&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(own(result->error()), Updater::UpdateError::of(Kind::notOnThisSite));
}

TEST_F(UpdaterTest, OnlyAListKeepingEveryRuleYieldsAnEntry) {
  const std::string key = signer.publicKeyBase64();
  auto pick = [&](const std::string& text, const std::string& k) { return Updater::pickAsset(text, kPlatform, kArch, k); };
  auto withVersion = [&](const std::string& v) { return list(entry(v, "file")); };
  const std::string longNotes(600, 'n');
  struct Case {
    const char* name;
    std::string text;
    bool yields;
  };
  const Case cases[] = {
      {"valid", list(entry("1.2.3", "file")), true},
      {"schema 2", [&] { auto j = json::Value::parse(list(entry("1.2", "f"))); j["schema"] = 2; return j.dump(); }(), false},
      {"schema as text", [&] { auto j = json::Value::parse(list(entry("1.2", "f"))); j["schema"] = "1"; return j.dump(); }(), false},
      {"schema 1.0", [&] { auto j = json::Value::parse(list(entry("1.2", "f"))); j["schema"] = 1.0; return j.dump(); }(), false},
      {"not JSON", "{", false},
      {"empty object", "{}", false},
      {"an array", "[1]", false},
      {"other platform", [&] { auto j = json::Value::parse(list(entry("1.2", "f"))); j["mac"] = j[kPlatform]; j.erase(kPlatform); return j.dump(); }(), false},
      {"version of one number", withVersion("7"), false},
      {"version of two numbers", withVersion("1.2"), true},
      {"version of four numbers", withVersion("1.2.3.4"), true},
      {"version of five numbers", withVersion("1.2.3.4.5"), false},
      {"version with letters", withVersion("1.2b"), false},
      {"upper-case digest", list(entry("1.2", "f", [&](json::Value& e) {
         std::string d = e["sha256"];
         for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         e["sha256"] = d;
       })), false},
      {"size as text", list(entry("1.2", "f", [](json::Value& e) { e["size"] = "4"; })), false},
      {"url missing", list(entry("1.2", "f", [](json::Value& e) { e.erase("url"); })), false},
      {"signature missing", list(entry("1.2", "f", [](json::Value& e) { e.erase("sig"); })), false},
      {"edited url still verifies", list(entry("1.2", "f", [](json::Value& e) { e["url"] = "elsewhere.zip"; })), true},
      {"edited notes still verify", list(entry("1.2", "f"), "other notes"), true},
      {"edited runtime", list(entry("1.2", "f", [](json::Value& e) { e["runtime"] = "wayland"; })), false},
      {"edited version", list(entry("1.2", "f", [](json::Value& e) { e["version"] = "1.3"; })), false},
      {"edited digest", list(entry("1.2", "f", [&](json::Value& e) { e["sha256"] = digestOf("g"); })), false},
      {"edited size", list(entry("1.2", "f", [](json::Value& e) { e["size"] = 2; })), false},
      {"signature not Base64", list(entry("1.2", "f", [](json::Value& e) { e["sig"] = "!!"; })), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.text, key).has_value(), c.yields) << c.name;

  const std::string valid = list(entry("1.2.3", "file"));
  EXPECT_FALSE(pick(valid, UpdateSigner().publicKeyBase64())) << "another key";
  EXPECT_FALSE(pick(valid, "")) << "no key";
  EXPECT_FALSE(pick(valid, "AAAA")) << "a key too short";
  EXPECT_FALSE(pick(valid, UpdateKey::publicKeyBase64)) << "the build's key (none in a test build)";

  // Sizes at and past the limits: signed as announced, so only the size rule decides.
  auto sized = [&](int64_t size) {
    json::Value e = {{"version", "1.2"}, {"url", "a"}, {"runtime", "r"}, {"sha256", digestOf("x")}, {"size", size}};
    e["sig"] = signer.sign(Updater::signedMessage(kPlatform, kArch, "1.2", "r", digestOf("x"), size));
    return pick(list(e), key);
  };
  EXPECT_FALSE(sized(0));
  EXPECT_FALSE(sized(-1));
  EXPECT_TRUE(sized(1));
  EXPECT_TRUE(sized(Updater::maxBytes));
  EXPECT_FALSE(sized(Updater::maxBytes + 1));

  EXPECT_EQ(pick(list(entry("1.2", "f"), longNotes), key)->notes, std::string(500, 'n'));
  EXPECT_EQ(pick(list(entry("1.2", "f"), 42), key)->notes, "");
  EXPECT_EQ(pick(list(entry("1.2", "f"), nullptr), key)->notes, "");
  // Characters, not bytes: 600 two-byte letters cut to 500 letters.
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(pick(list(entry("1.2", "f"), accents), key)->notes.size(), 1000u);
}

TEST_F(UpdaterTest, VersionsCompareNumberByNumber) {
  const auto max = std::to_string(std::numeric_limits<int64_t>::max());
  const auto min = std::to_string(std::numeric_limits<int64_t>::min());
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"2.0", "10.0", -1},     {"1.10", "1.9", 1},     {"1.2", "1.2.0", 0},       {"1.2.0.0", "1.2", 0},
      {"1.a", "1.0", 0},       {"1..2", "1.0.2", 0},   {"", "0", 0},              {"1.+2", "1.2", 0},
      {"1.-1", "1.0", -1},     {"1.2", "1.2.1", -1},   {max, "0", 1},             {max + "0", "0", 0},
      {"0", max, -1},          {min, max, -1},         {max, min, 1},             {max, "-1", 1},
      {"1.02", "1.2", 0},      {"1. 2", "1.0", 0},     {"\xD9\xA1.0", "0.0", 0},
  };
  for (const auto& c : cases) {
    const int64_t r = Updater::compare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(Updater::compare("3.1", "1.1"), 2);
}

TEST_F(UpdaterTest, OnlyURLsOnTheUpdateSiteResolve) {
  struct Case {
    const char* path;
    const char* base;
    const char* resolved;  // nullptr: not on this site
  };
  const Case cases[] = {
      {"latest.json", "https://u.example/app/", "https://u.example/app/latest.json"},
      {"latest.json", "https://u.example/app/v1", "https://u.example/app/latest.json"},
      {"/files/a.zip", "https://u.example/app/", "https://u.example/files/a.zip"},
      {"https://u.example/x.zip", "https://u.example/app/", "https://u.example/x.zip"},
      {"https://other.example/x.zip", "https://u.example/app/", nullptr},
      {"//other.example/x.zip", "https://u.example/app/", nullptr},
      {"https://u.example:443/x.zip", "https://u.example/app/", nullptr},
      {"https://U.example/x.zip", "https://u.example/app/", nullptr},
      {"http://u.example/x.zip", "https://u.example/app/", nullptr},
      {"a.zip", "http://u.example/", nullptr},
      {"a.zip", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/a.zip"},
      {"a.zip", "http://localhost/", "http://localhost/a.zip"},
      {"http://127.0.0.1:8081/a.zip", "http://127.0.0.1:8080/", nullptr},
      {"ftp://u.example/a.zip", "https://u.example/", nullptr},
      {"a file.zip", "https://u.example/", nullptr},
      {"a.zip", "not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Updater::resolve(c.path, c.base);
    if (c.resolved) {
      ASSERT_TRUE(r) << c.path << " on " << c.base;
      EXPECT_EQ(*r, c.resolved);
    } else {
      ASSERT_FALSE(r) << c.path << " on " << c.base << " gave " << *r;
      EXPECT_EQ(r.error(), Updater::UpdateError::of(Kind::notOnThisSite));
    }
  }
}

// ---- downloads ----

std::string bytes(size_t count, char seed = 'a') {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>(seed + i % 23);
  return out;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(UpdaterTest, ADownloadIsWrittenInPiecesAndMovedIntoPlaceAfterItsChecks) {
  struct Case {
    size_t size;
    size_t serverPieces;
    std::vector<double> progress;
  };
  const Case cases[] = {
      {65536, 1000, {1.0, 1.0}},
      {65536, 0, {1.0, 1.0}},
      {100, 7, {1.0}},
      {65536 * 2 + 10, 4096, {65536.0 / (65536 * 2 + 10), 131072.0 / (65536 * 2 + 10), 1.0}},
  };
  for (const auto& c : cases) {
    const auto file = bytes(c.size);
    auto asset = *Updater::pickAsset(list(entry("2.0", file)), kPlatform, kArch, signer.publicKeyBase64());
    site.route("/updates/files/app-2.0.zip", HttpsTestServer::Reply::pieces(200, file, c.serverPieces ? c.serverPieces : file.size()));
    const auto destination = folder.path() / "app.zip";
    std::ofstream(destination) << "the old build";
    auto outcome = download(asset, destination);
    EXPECT_FALSE(outcome.failure) << c.size << ": " << Updater::describe(*outcome.failure);
    EXPECT_EQ(outcome.progress, c.progress) << c.size;
    EXPECT_EQ(contents(destination), file) << c.size;
    EXPECT_FALSE(fs::exists(folder.path() / "app.zip.part"));
  }
}

TEST_F(UpdaterTest, AFailedDownloadLeavesTheEarlierFileAndNoPartFile) {
  const auto file = bytes(70000);
  auto asset = *Updater::pickAsset(list(entry("2.0", file)), kPlatform, kArch, signer.publicKeyBase64());
  const auto destination = folder.path() / "app.zip";
  const auto part = folder.path() / "app.zip.part";
  struct Case {
    const char* name;
    HttpsTestServer::Reply reply;
    Updater::Failure failure;
    std::vector<double> progress;
  };
  const Case cases[] = {
      {"one byte too many", HttpsTestServer::Reply::pieces(200, file + "x", 5000), error(Kind::tooLarge), {65536.0 / 70000}},
      {"a piece past the size", HttpsTestServer::Reply::pieces(200, file + bytes(70000), 5000), error(Kind::tooLarge), {65536.0 / 70000}},
      {"cut short", HttpsTestServer::Reply::pieces(200, file.substr(0, 69999), 5000), error(Kind::incomplete), {65536.0 / 70000}},
      {"another file", HttpsTestServer::Reply::pieces(200, bytes(70000, 'b'), 5000), error(Kind::checksum), {65536.0 / 70000}},
      {"not found", HttpsTestServer::Reply::json(404, "gone"), Updater::UpdateError::http(404), {}},
  };
  for (const auto& c : cases) {
    std::ofstream(destination) << "the old build";
    std::ofstream(part) << "a stale part";
    site.route("/updates/files/app-2.0.zip", c.reply);
    auto outcome = download(asset, destination);
    ASSERT_TRUE(outcome.failure) << c.name;
    EXPECT_EQ(own(*outcome.failure), own(c.failure)) << c.name << ": " << Updater::describe(*outcome.failure);
    EXPECT_EQ(outcome.progress, c.progress) << c.name;
    EXPECT_EQ(contents(destination), "the old build") << c.name;
    if (std::holds_alternative<Updater::UpdateError>(c.failure) &&
        std::get<Updater::UpdateError>(c.failure).kind == Kind::http) {
      EXPECT_EQ(contents(part), "a stale part") << "nothing is written before the reply is good";
    } else {
      EXPECT_FALSE(fs::exists(part)) << c.name;
    }
  }
}

TEST_F(UpdaterTest, ADownloadChecksItsSignatureAndSiteBeforeAnyRequest) {
  const auto file = bytes(10);
  auto asset = *Updater::pickAsset(list(entry("2.0", file)), kPlatform, kArch, signer.publicKeyBase64());
  const auto before = site.requests().size();
  auto tampered = asset;
  tampered.size = 11;
  EXPECT_EQ(own(*download(tampered, folder.path() / "a.zip").failure), Updater::UpdateError::of(Kind::notSigned));
  auto elsewhere = asset;
  elsewhere.url = "https://other.example/a.zip";
  EXPECT_EQ(own(*download(elsewhere, folder.path() / "a.zip").failure), Updater::UpdateError::of(Kind::notOnThisSite));
  EXPECT_EQ(site.requests().size(), before);
  EXPECT_FALSE(fs::exists(folder.path() / "a.zip"));
}

TEST_F(UpdaterTest, ARedirectOffTheSiteIsNotFollowed) {
  // Another site on this machine (another port) holds a list and a file
  // that would pass every other check.
  HttpsTestServer other;
  const auto file = bytes(100);
  other.route("/updates/latest.json", HttpsTestServer::Reply::json(200, list(entry("9.0", file))));
  other.route("/updates/files/app-2.0.zip", HttpsTestServer::Reply::json(200, file));
  // The client trusts both, so only the rule on redirects keeps it off the other.
  const auto both = folder.path() / "both.pem";
  std::ofstream(both) << contents(site.caFile()) << contents(other.caFile());
  http = std::make_shared<HttpClientCurl>(HttpClientCurl::Options{.caFile = both.string()});

  site.route("/updates/latest.json", HttpsTestServer::Reply::redirect(307, other.url() + "/updates/latest.json"));
  auto found = check("1.0");
  ASSERT_FALSE(found);
  EXPECT_EQ(std::get<HttpError>(found.error()).message, "a redirect off the site");

  auto asset = *Updater::pickAsset(list(entry("2.0", file)), kPlatform, kArch, signer.publicKeyBase64());
  site.route("/updates/files/app-2.0.zip", HttpsTestServer::Reply::redirect(308, other.url() + "/updates/files/app-2.0.zip"));
  auto outcome = download(asset, folder.path() / "app.zip");
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(std::get<HttpError>(*outcome.failure).message, "a redirect off the site");
  EXPECT_FALSE(fs::exists(folder.path() / "app.zip"));
  EXPECT_TRUE(other.requests().empty());

  // A redirect within the site is followed.
  site.route("/updates/latest.json", HttpsTestServer::Reply::redirect(307, "/updates/moved/latest.json"));
  site.route("/updates/moved/latest.json", HttpsTestServer::Reply::json(200, list(entry("1.4.0", "zip"))));
  auto moved = check("1.0");
  ASSERT_TRUE(moved);
  ASSERT_TRUE(*moved);
  EXPECT_EQ((*moved)->version, "1.4.0");
}

TEST(UpdaterPlainSite, AnHttpSiteOnThisMachineServesTheListAndTheFile) {
  HttpsTestServer site{HttpsTestServer::Plain{}};
  UpdateSigner signer;
  VirtualDispatcher dispatcher;
  HttpClientCurl http;
  TempFolder folder;
  const std::string file = "the new build";
  json::Value e = {{"version", "3.0"}, {"url", "app.zip"}, {"runtime", ""}, {"sha256", digestOf(file)},
                   {"size", static_cast<int64_t>(file.size())}};
  e["sig"] = signer.sign(Updater::signedMessage("linux", "arm64", "3.0", "", digestOf(file), static_cast<int64_t>(file.size())));
  site.route("/latest.json", HttpsTestServer::Reply::json(200, json::Value{{"schema", 1}, {"linux", {{"arm64", e}}}}.dump()));
  site.route("/app.zip", HttpsTestServer::Reply::json(200, file));
  const Updater::Target target{site.url(), "linux", "arm64", signer.publicKeyBase64()};

  std::optional<Updater::Asset> asset;
  bool checked = false;
  Updater::check(target, "2.9", http, dispatcher.main(), [&](auto r) {
    if (r) asset = *r;
    checked = true;
  });
  ASSERT_TRUE(pumpUntil(dispatcher, [&] { return checked; }));
  ASSERT_TRUE(asset);
  bool done = false;
  Updater::download(*asset, target, (folder.path() / "app.zip").string(), http, dispatcher.main(), nullptr,
                    [&](Expected<void, Updater::Failure> r) {
                      EXPECT_TRUE(r);
                      done = true;
                    });
  ASSERT_TRUE(pumpUntil(dispatcher, [&] { return done; }));
  EXPECT_EQ(contents(folder.path() / "app.zip"), file);
}

}  // namespace

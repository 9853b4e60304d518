// The account's computers against the local database server: two running
// mac hosts linked to a Google account, records set by hand around them,
// and the server's refusals.
#include "TessalyCore/Account/AccountComputers.h"

#include "Signal/FirebaseClientFixture.h"
#include "TessalyCore/Support/WallClock.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

using ComputersFailure = AccountComputers::Failure;
using Computers = std::vector<AccountComputer>;
using Listed = Expected<Computers, ComputersFailure>;

constexpr const char* kEmail = "jo.doe@example.com";
constexpr const char* kKey = "jo,doe@example,com";

class AccountComputersOnDatabase : public FirebaseClientFixture {
 protected:
  void SetUp() override {
    FirebaseClientFixture::SetUp();
    if (IsSkipped()) return;
    account = server.googleAccount(kEmail);
    usedSecret(account.idToken);
    usedSecret(account.refreshToken);
  }

  // The web sign-in of that account, its access token good until `expires`.
  AccountSession session(const std::string& email, double expires) const {
    json::Value record = {
        {"uid", account.uid},
        {"email", email},
        {"emailVerified", true},
        {"providerData", json::Value::array({{{"providerId", "google.com"}, {"uid", "g-1"}}})},
        {"stsTokenManager",
         {{"refreshToken", account.refreshToken}, {"accessToken", account.idToken}, {"expirationTime", expires}}},
    };
    return AccountSession::parse(json::dump(record)).value();
  }
  AccountSession session(double expiresInMs = 3600000) const {
    return session(kEmail, SystemWallClock::shared().nowMs() + expiresInMs);
  }

  Listed list(const AccountSession& s) {
    std::optional<Listed> out;
    AccountComputers::list(s, config(), mine, dispatcher.main(), [] { return SystemWallClock::shared().nowMs(); },
                           [&](Listed r) { out.emplace(std::move(r)); });
    EXPECT_TRUE(pump([&] { return out.has_value(); }));
    return out.value_or(Listed(unexpected(ComputersFailure::unreachable)));
  }

  // The requests the listing made, as "METHOD path".
  std::vector<std::string> made() const {
    std::vector<std::string> out;
    for (const auto& m : mine->made()) out.push_back(m.request.method + " " + Url::parse(m.request.url)->path);
    return out;
  }

  LocalDbServer::Account account;
  // The listing's own client, apart from the hosts'.
  std::shared_ptr<RecordingHttpClient> mine = std::make_shared<RecordingHttpClient>(makeSystemHttpClient());
};

}  // namespace

TEST_F(AccountComputersOnDatabase, ListsTheLinkedComputersOnlineFirstByName) {
  // Two running hosts publish their names and heartbeats.
  auto settings = [&](const std::string& id, const std::string& name) {
    return Client::Settings{config(), id, name, Mode::mac, "linux", "1.0"};
  };
  auto desk = make(settings("111111111", "Zeta desk"), {.http = http});
  auto laptop = make(settings("222222222", "alpha laptop"), {.http = http});
  desk->start();
  laptop->start();
  ASSERT_TRUE(pump([&] {
    return server.tree("hosts/111111111/online").is_number() && server.tree("hosts/222222222/online").is_number();
  }));
  const double old = server.tree("hosts/111111111/online").get<double>() - 3600000;
  // Around them: a 70-character name, an ID without a name, an old
  // heartbeat, a name held twice by offline computers, keys that are no IDs.
  server.set("hosts/333333333", {{"name", std::string(70, 'w')}, {"online", old}});
  server.set("hosts/444444444", {{"online", old}});
  server.set("hosts/555555555", {{"name", "Beta"}, {"online", old - 1000}});
  server.set("hosts/666666666", {{"name", "Beta"}, {"online", old}});
  server.set("hosts/with space", {{"name", "Spaced"}, {"online", old}});
  server.set("hosts/" + std::string(65, 'k'), {{"name", "Long"}, {"online", old}});
  json::Value links = json::Value::object();
  for (std::string id : {"111111111", "222222222", "333333333", "444444444", "555555555", "666666666", "with space"})
    links[id] = true;
  links[std::string(65, 'k')] = true;
  server.set(std::string("userLinks/") + kKey, links);

  auto listed = list(session());
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& c : *listed) order.push_back(c.id + " " + c.name + (c.online ? " online" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"222222222 alpha laptop online", "111111111 Zeta desk online",
                                             "666666666 Beta", "333333333 " + std::string(60, 'w')}));
  EXPECT_EQ(listed->back().seen, old);
  // No refresh, one link-list read, then the two reads of each ID.
  auto seen = made();
  ASSERT_EQ(seen.size(), 1u + 6 + 5);  // a name read for each ID, a heartbeat read for each named one
  EXPECT_EQ(seen.front(), std::string("GET /userLinks/") + kKey + ".json");
  for (const auto& line : seen) {
    EXPECT_EQ(line.find("space"), std::string::npos) << line;
    EXPECT_EQ(line.find("kkkk"), std::string::npos) << line;
  }
}

TEST_F(AccountComputersOnDatabase, RefreshesASessionAboutToExpireOnce) {
  server.set(std::string("userLinks/") + kKey, {{"111111111", true}});
  server.set("hosts/111111111", {{"name", "Desk"}, {"online", 1}});
  auto listed = list(session(30000));
  ASSERT_TRUE(listed) << static_cast<int>(listed.error());
  EXPECT_EQ(*listed, (Computers{{"111111111", "Desk", false, 1}}));
  EXPECT_EQ(made(), (std::vector<std::string>{"POST /securetoken.googleapis.com/v1/token",
                                              std::string("GET /userLinks/") + kKey + ".json",
                                              "GET /hosts/111111111/name.json", "GET /hosts/111111111/online.json"}));
}

TEST_F(AccountComputersOnDatabase, RefusalsAndEmptyLists) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    double expiresInMs;
    std::string email;
    Listed result;
    size_t requests;
  } cases[] = {
      {"refresh refused", [&] { server.fail({{"path", "token"}, {"status", 400}}); }, 0, kEmail,
       unexpected(ComputersFailure::signInAgain), 1},
      {"refresh failing", [&] { server.fail({{"path", "token"}, {"status", 500}}); }, 0, kEmail,
       unexpected(ComputersFailure::unreachable), 1},
      {"link list refused", [&] { server.fail({{"path", std::string("userLinks/") + kKey}, {"status", 401}}); },
       3600000, kEmail, unexpected(ComputersFailure::signInAgain), 1},
      {"no link list", [] {}, 3600000, kEmail, Computers{}, 1},
      {"an address with a slash", [] {}, 3600000, "jo/doe@example.com", unexpected(ComputersFailure::signInAgain), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    server.clearRules();
    k.arrange();
    mine = std::make_shared<RecordingHttpClient>(makeSystemHttpClient());
    auto listed = list(session(k.email, SystemWallClock::shared().nowMs() + k.expiresInMs));
    ASSERT_EQ(listed.ok(), k.result.ok());
    if (listed) {
      EXPECT_EQ(*listed, *k.result);
    } else {
      EXPECT_EQ(listed.error(), k.result.error());
    }
    EXPECT_EQ(mine->made().size(), k.requests);
  }
}

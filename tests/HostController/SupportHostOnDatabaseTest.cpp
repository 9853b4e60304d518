// A support host with its real Firebase client against the local database
// server, over real HTTP, in virtual time: its status, the share's guest end
// time, a lost stream, the shutdown, and a log that never holds the password.
#include <chrono>

#include "HostController/HostFixture.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using namespace tessaly::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* code = "555000111";
constexpr const char* password = "731946";

class SupportHostOnDatabase : public HostFixture {
 protected:
  void SetUp() override {
    if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());
    usedSecret(password);
  }

  void TearDown() override {
    if (host) {
      host->stop();
      pump([&] { return !host->firebaseClient() || !host->firebaseClient()->writesPending(); });
    }
    for (const auto& e : log.entries()) {
      EXPECT_EQ(e.line.find(password), std::string::npos) << e.line;
      EXPECT_EQ(e.line.find("auth="), std::string::npos) << e.line;
    }
  }

  std::shared_ptr<HostController> makeHost() {
    auto p = platform();
    p.transports.firebase = [this](const TransportFactory::FirebaseSettings& s) -> std::shared_ptr<SignalTransport> {
      // Tests never touch the user's device-ID files.
      auto refuse = [](const std::string&) -> std::string { throw std::runtime_error("no further device ID here"); };
      return std::make_shared<FirebaseSignalClient>(
          dispatcher, FirebaseSignalClient::Settings{s.config, s.deviceId, s.name, s.mode, s.platform, s.version},
          FirebaseSignalClient::Dependencies{.http = http, .secrets = s.secrets, .nextID = refuse});
    };
    FirebaseConfig config("test-key", *Url::parse(server.baseURL()), std::nullopt, "", "",
                          *Url::parse(server.authBase()), std::nullopt, std::nullopt,
                          FirebaseConfig::defaultIceServers());
    host = HostController::makeSupport(p, code, config, pairing, std::string(password));
    observe(*host);
    return host;
  }

  bool pump(const std::function<bool()>& done) { return pumpUntil(dispatcher, done); }
  bool writesDone() { return !host->firebaseClient()->writesPending(); }

  static double realNowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The share's guest end time, once the host's writes are done.
  double shareUntil() {
    EXPECT_TRUE(pump([&] { return writesDone(); }));
    auto until = server.tree(std::string("shares/") + code + "/until");
    EXPECT_TRUE(until.is_number()) << json::dump(until);
    return until.is_number() ? until.get<double>() : 0;
  }

  LocalDbServer server;
  std::shared_ptr<HttpClient> http = makeSystemHttpClient();
  std::shared_ptr<HostController> host;
};

TEST_F(SupportHostOnDatabase, ConnectsToWaitingWithTheShareOpenForAtMostFifteenMinutes) {
  makeHost();
  ASSERT_NE(host->firebaseClient(), nullptr);
  host->start();
  ASSERT_TRUE(pump([&] { return host->status() == HostStatus::waiting(); }));
  EXPECT_EQ(statusNames(), (std::vector<std::string>{"connecting", "waiting"}));

  const double before = realNowMs();
  const double until = shareUntil();
  EXPECT_GT(until, before + 800000) << "the fixed password's open state reaches the database";
  EXPECT_LE(until, realNowMs() + 900000 + 1000) << "at most 900 s ahead";
  EXPECT_EQ(server.tree(std::string("shares/") + code + "/owner").is_string(), true);

  // Guest access off puts the end in the past.
  host->setTempAccess(TempAccess(false));
  EXPECT_LT(shareUntil(), realNowMs());
  host->setTempAccess(TempAccess(true));
  EXPECT_GT(shareUntil(), realNowMs() + 800000);
}

TEST_F(SupportHostOnDatabase, AStreamClosedByTheServerGivesConnectingThenWaiting) {
  makeHost();
  host->start();
  ASSERT_TRUE(pump([&] { return host->status() == HostStatus::waiting(); }));
  statuses.clear();
  server.admin("close-streams", json::Value::object());
  ASSERT_TRUE(pump([&] { return host->status() == HostStatus::connecting(); }));
  dispatcher.advance(1s);  // the client's first back-off
  ASSERT_TRUE(pump([&] { return host->status() == HostStatus::waiting(); }));
  EXPECT_EQ(statusNames(), (std::vector<std::string>{"connecting", "waiting"}));
  // The new connection announces guest access again.
  EXPECT_GT(shareUntil(), realNowMs() + 800000);
}

TEST_F(SupportHostOnDatabase, ShuttingDownDeletesTheShareAndItsSessionsAndCompletesOnce) {
  makeHost();
  host->start();
  ASSERT_TRUE(pump([&] { return host->status() == HostStatus::waiting(); }));
  ASSERT_TRUE(pump([&] { return writesDone(); }));
  server.set(std::string("shareSessions/") + code + "/old/viewer", json::Value{{"createdAt", 1}});

  int completions = 0;
  host->shutdownSupport([&] { ++completions; });
  EXPECT_EQ(host->status(), HostStatus::stopped());
  EXPECT_TRUE(log.contains("shutdown of the support helper started"));
  ASSERT_TRUE(pump([&] { return completions > 0; }));
  dispatcher.advance(10s);
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(server.tree(std::string("shares/") + code).is_null());
  EXPECT_TRUE(server.tree(std::string("shareSessions/") + code).is_null());
  EXPECT_EQ(statusNames().back(), "stopped");
}

}  // namespace

/*
 * Runs FirebaseSignalClient instances against a LocalDbServer through a RecordingHttpClient, with
 * a VirtualDispatcher driving every timer. make builds each client with a refusing nextID and the
 * test's own identity folder. It records every state change with its virtual time and every
 * message, and keeps the client for TearDown. TearDown stops each client, waits for its writes,
 * and gathers its ID and refresh tokens with the passwords and setup codes noted by config. It
 * then fails the test if any captured log line holds "auth=" or one of those secrets. requestLines
 * reports what the server received, and madeLines what the clients sent.
 */
#pragma once
// A Firebase client against the local database server, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TestSupport/FakeSecretStore.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogCapture.h"
#include "TestSupport/RecordingHttpClient.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/VirtualPump.h"

namespace tessaly::test {

class FirebaseClientFixture : public ::testing::Test {
 protected:
  using Client = FirebaseSignalClient;
  using Mode = FirebaseSignalClient::Mode;
  using State = SignalClient::State;

  void SetUp() override {
    // When the local database server could not be started, the test is skipped with the server's
    // error text.
    if (!server.ok()) TESSALY_SKIP_WITHOUT(server.error());
  }

  void TearDown() override {
    for (auto& c : clients_) {
      c->stop();
      // Each client is stopped and its pending writes are drained before its tokens are read, so
      // log lines from those final writes are audited too.
      pumpUntil(dispatcher, [&] { return !c->writesPending(); });
      secrets_.insert(c->account().idToken());
      secrets_.insert(c->account().refreshToken());
    }
    dispatcher.runUntilIdle();
    // The empty string is removed because find("") matches at position 0 of every line and would
    // fail every check.
    secrets_.erase("");
    for (const auto& secret : secrets_) usedSecret(secret);
    for (const auto& entry : log.entries()) {
      // No log line may contain an "auth=" query parameter.
      EXPECT_EQ(entry.line.find("auth="), std::string::npos) << entry.line;
      for (const auto& secret : secrets_) EXPECT_EQ(entry.line.find(secret), std::string::npos) << entry.line;
    }
  }

  FirebaseConfig config(const std::string& email = "", const std::string& password = "") {
    FirebaseConfig c("test-key", *Url::parse(server.baseURL()), std::nullopt, email, password,
                     *Url::parse(server.authBase()), std::nullopt, std::nullopt, FirebaseConfig::defaultIceServers());
    // The password, and the setup code built from an email, join the secrets that must stay out of
    // the log.
    if (!password.empty()) secrets_.insert(password);
    if (!email.empty()) secrets_.insert(c.setupCode());
    return c;
  }

  std::shared_ptr<Client> make(Mode mode, std::shared_ptr<SecretStoring> secrets = nullptr,
                               std::optional<FirebaseConfig> cfg = std::nullopt,
                               const std::string& deviceId = "123456789", Client::NextID nextID = nullptr,
                               Client::Handlers handlers = {}) {
    // With no cfg given, the default config() has no email, and the host name is "Test host".
    return make(Client::Settings{cfg ? *cfg : config(), deviceId, "Test host", mode, "linux", "1.0"},
                {.http = http, .secrets = std::move(secrets), .nextID = std::move(nextID)}, std::move(handlers));
  }
  // Tests never touch the user's device-ID files: no further ID, and an
  // identity folder of the test's own.
  std::shared_ptr<Client> make(Client::Settings settings, Client::Dependencies dependencies,
                               Client::Handlers handlers = {}) {
    if (!dependencies.nextID) dependencies.nextID = refuseNextID();
    if (dependencies.identityDirectory.empty()) dependencies.identityDirectory = identityFolder.path();
    auto c = std::make_shared<Client>(dispatcher, std::move(settings), std::move(dependencies), std::move(handlers));
    // Each state is stored with the virtual milliseconds elapsed, which lets tests check when
    // retries happened.
    c->setOnState([this](State s) { states.push_back({s, elapsedMs()}); });
    c->setOnMessage([this](const SignalMessage& m) { messages.push_back(m); });
    clients_.push_back(c);
    return c;
  }

  static Client::NextID refuseNextID() {
    return [](const std::string&) -> std::string { throw std::runtime_error("no further device ID in this test"); };
  }

  double elapsedMs() const {
    return std::chrono::duration<double, std::milli>(dispatcher.elapsed()).count();
  }

  size_t count(State s) const {
    return static_cast<size_t>(std::count_if(states.begin(), states.end(), [s](const auto& e) { return e.state == s; }));
  }

  // "METHOD target" of every request the server saw, in order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      out.push_back(r.value("method", "") + " " + r.value("target", "") + (r.value("stream", false) ? " (stream)" : ""));
    return out;
  }
  // The sign-in calls among them.
  std::vector<std::string> signInLines() const {
    std::vector<std::string> out;
    for (const auto& line : requestLines())
      if (line.find("accounts:") != std::string::npos || line == "POST token") out.push_back(line);
    return out;
  }
  size_t countRequests(const std::string& line) const {
    auto lines = requestLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The database requests the clients have made so far, as "METHOD path"
  // (with " (stream)" for streams), noted when they were made: what a timer
  // due by now asked for is here without waiting for the server.
  std::vector<std::string> madeLines() const {
    std::vector<std::string> out;
    const std::string base = server.baseURL() + "/";
    for (const auto& m : http->made()) {
      const auto& url = m.request.url;
      // Requests outside the database base, such as the sign-in calls, or without ".json", are
      // skipped.
      if (url.rfind(base, 0) != 0 || url.find(".json") == std::string::npos) continue;
      // For example, base + "sessions/1/a.json?auth=x" gives "sessions/1/a".
      auto path = url.substr(base.size(), url.find(".json") - base.size());
      out.push_back(m.request.method + " " + path + (m.stream ? " (stream)" : ""));
    }
    return out;
  }

  // Runs the dispatcher until done returns true or 15 virtual seconds pass by default. It returns
  // whether done became true.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return pumpUntil(dispatcher, done, timeout);
  }
  // Fails the test if the client's writes have not drained within the default timeout.
  void pumpWrites(Client& c) { ASSERT_TRUE(pump([&] { return !c.writesPending(); })); }

  struct StateAt {
    State state;
    double atMs;
  };

  TempFolder identityFolder;
  VirtualDispatcher dispatcher;
  LogCapture log;
  LocalDbServer server;
  // Wraps the system HTTP client and records every request as it is made, which madeLines reads.
  std::shared_ptr<RecordingHttpClient> http = std::make_shared<RecordingHttpClient>(makeSystemHttpClient());
  std::vector<StateAt> states;
  std::vector<SignalMessage> messages;

 private:
  std::vector<std::shared_ptr<Client>> clients_;
  std::set<std::string> secrets_;
};

}  // namespace tessaly::test

#pragma once
// The local database server (tools/local-db/server.js) for one test: a real
// peer over HTTP for the signalling client. Started on a free loopback port,
// stopped when the object goes. Its admin API (/__admin/...) sets data,
// accounts, failures, redirects and clocks; admin calls carry the token the
// server printed with its port. A test may kill it (SIGKILL) and start it
// again on the same port; with LOCAL_DB_STATE set in the environment it keeps
// its state in that file across such a restart.

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly::test {

class LocalDbServer {
 public:
  LocalDbServer();
  ~LocalDbServer();
  LocalDbServer(const LocalDbServer&) = delete;
  LocalDbServer& operator=(const LocalDbServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }  // why it is not running (for GTEST_SKIP)
  int port() const { return port_; }

  // Kills the server at once (SIGKILL): nothing it has not answered is saved.
  void kill();
  // Kills the server if it runs and starts it again on the same port (with
  // a new admin token); false when it did not come up there.
  bool restart();

  // "http://127.0.0.1:<port>": the database URL.
  std::string baseURL() const;
  // The Identity Toolkit base that lands on this server.
  std::string authBase() const;

  struct Reply {
    int status = 0;  // 0: no reply (transport failure)
    std::string body;
    std::optional<json::Value> json() const { return json::parse(body); }
  };
  // One request to the server, waited for. `target`: path and query.
  Reply request(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
                const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  // Admin API; each fails the current test on a refusal.
  json::Value admin(const std::string& name, const json::Value& body) const;
  json::Value adminGet(const std::string& nameAndQuery) const;
  void reset() const { admin("reset", json::Value::object()); }
  // The value at a database path, rules bypassed (null when absent).
  json::Value tree(const std::string& path, const std::string& ns = "") const;
  void set(const std::string& path, const json::Value& value, const std::string& ns = "") const;
  // Answers the matching requests with `status`; returns the rule's id.
  std::string fail(const json::Value& rule) const;
  // Answers the matching requests with a 307 (by default to the same path
  // on this server, without the query); returns the rule's id.
  std::string redirect(const json::Value& rule) const;
  void clearRules() const { admin("clear-rules", json::Value::object()); }
  // The server's request log.
  std::vector<json::Value> requests() const;

  // An anonymous account of its own (a scripted viewer): ID token and uid.
  struct Account {
    std::string idToken;
    std::string refreshToken;
    std::string uid;
  };
  Account signUp() const;
  // A user signed in with Google (provider "google.com") with that e-mail.
  Account googleAccount(const std::string& email) const;

 private:
  static std::string ruleId(const json::Value& reply);
  void start(int port);

  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string adminToken_;
  std::string error_;
};

}  // namespace tessaly::test

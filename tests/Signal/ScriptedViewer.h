#pragma once
// A viewer played by the test: its own account on the local database server
// (anonymous unless given), writing its session record and messages over REST.

#include <gtest/gtest.h>

#include <string>

#include "TestSupport/LocalDbServer.h"
#include "TestSupport/LogAudit.h"

namespace tessaly::test {

class ScriptedViewer {
 public:
  // `tree`: "sessions/<device ID>" or "shareSessions/<support code>".
  ScriptedViewer(const LocalDbServer& server, std::string tree)
      : ScriptedViewer(server, std::move(tree), server.signUp()) {}
  // The same with an account of the test's choosing.
  ScriptedViewer(const LocalDbServer& server, std::string tree, LocalDbServer::Account account)
      : server_(server), tree_(std::move(tree)), account_(std::move(account)) {
    usedSecret(account_.idToken);
    usedSecret(account_.refreshToken);
  }

  // Creates the session record under a push key (or under `key`); answers the session ID.
  std::string join(const json::Value& viewer, const std::string& key = "") {
    json::Value record{{"viewer", viewer}};
    if (key.empty()) {
      auto reply = call("POST", tree_, record);
      session_ = reply.value("name", "");
    } else {
      call("PUT", tree_ + "/" + key, record);
      session_ = key;
    }
    EXPECT_FALSE(session_.empty());
    return session_;
  }

  void send(const json::Value& message) { call("POST", tree_ + "/" + session_ + "/toHost", message); }
  void leave() { call("PUT", tree_ + "/" + session_ + "/gone", true); }

  json::Value record() const { return server_.tree(tree_ + "/" + session_); }
  json::Value toViewer() const { return server_.tree(tree_ + "/" + session_ + "/toViewer"); }
  const std::string& session() const { return session_; }

  static json::Value now() { return json::Value{{".sv", "timestamp"}}; }

 private:
  json::Value call(const std::string& method, const std::string& path, const json::Value& body) {
    auto reply = server_.request(method, "/" + path + ".json?auth=" + account_.idToken, json::dump(body));
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.json().value_or(json::Value());
  }

  const LocalDbServer& server_;
  std::string tree_;
  LocalDbServer::Account account_;
  std::string session_;
};

}  // namespace tessaly::test

/*
 * Gives tests static access to FirebaseSignalClient's private members, which compiles only because
 * the client grants this struct that access. Tests use it to read the sign-in tokens, uid,
 * admitted sessions, server clock offset, running flag and session watcher, to overwrite some of
 * them, and to call the private handle and write methods directly. Every function forwards to the
 * client passed in, so the probe keeps no state of its own.
 */
#pragma once
// Reads and sets the Firebase client's private state for tests.

#include "TessalyCore/Signal/FirebaseSignalClient.h"

namespace tessaly {

struct FirebaseSignalClientProbe {
  using Client = FirebaseSignalClient;
  // Marks a session as admitted without any viewer joining through the database.
  static void admit(Client& c, const std::string& session) { c.activeSessions_.insert(session); }
  static const std::set<std::string>& activeSessions(const Client& c) { return c.activeSessions_; }
  static const std::string& idToken(const Client& c) { return c.idToken_; }
  static const std::string& refreshToken(const Client& c) { return c.refreshToken_; }
  static const std::string& uid(const Client& c) { return c.uid_; }
  static double serverOffsetMs(const Client& c) { return c.serverOffsetMs_; }
  // Overwrites the offset the client otherwise learns from the server, so a test can set the
  // server clock directly.
  static void setServerOffsetMs(Client& c, double ms) { c.serverOffsetMs_ = ms; }
  static void setIdToken(Client& c, std::string token) { c.idToken_ = std::move(token); }
  static bool running(const Client& c) { return c.running_; }
  static void handle(Client& c, const std::vector<SessionAction>& actions) { c.handle(actions); }
  static void setIdentityDirectory(Client& c, std::filesystem::path directory) {
    c.identityDirectory_ = std::move(directory);
  }
  static const SessionWatcher& watcher(const Client& c) { return c.watcher_; }
  // Calls the client's private write directly; done receives either a Failure or the reply body.
  static void write(Client& c, const std::string& method, const std::string& path, std::optional<json::Value> body,
                    std::function<void(std::optional<Client::Failure>, std::optional<json::Value>)> done) {
    c.write(method, path, std::move(body), std::move(done));
  }
};

}  // namespace tessaly

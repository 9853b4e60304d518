#pragma once
// What the session stream makes of the host's session tree: a viewer
// session appeared, one of its messages to the host arrived, or it went.

#include <optional>
#include <string>

#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Signal/SessionSource.h"

namespace tessaly {

struct SessionAction {
  enum class Kind { viewerJoined, message, viewerGone };

  Kind kind = Kind::viewerGone;
  std::string session;
  // viewerJoined
  std::optional<double> createdAt;  // ms since 1970, as the viewer wrote it
  std::optional<std::string> provider;
  std::optional<std::string> email;
  SessionSource source;
  // message
  std::string key;  // the message's key in the session's "toHost" list
  SignalMessage message;

  static SessionAction viewerJoined(std::string session, std::optional<double> createdAt,
                                    std::optional<std::string> provider, std::optional<std::string> email,
                                    SessionSource source) {
    SessionAction a;
    a.kind = Kind::viewerJoined;
    a.session = std::move(session);
    a.createdAt = createdAt;
    a.provider = std::move(provider);
    a.email = std::move(email);
    a.source = std::move(source);
    return a;
  }
  static SessionAction messageOf(std::string session, std::string key, SignalMessage message) {
    SessionAction a;
    a.kind = Kind::message;
    a.session = std::move(session);
    a.key = std::move(key);
    a.message = std::move(message);
    return a;
  }
  static SessionAction viewerGone(std::string session) {
    SessionAction a;
    a.kind = Kind::viewerGone;
    a.session = std::move(session);
    return a;
  }

  bool operator==(const SessionAction&) const = default;
};

}  // namespace tessaly

#pragma once
// Which viewer sessions the host has admitted, and what the session stream's
// actions make of them:
// - a join older than 60 s by the server clock is deleted unheard; one the
//   host has room for (32 in mac mode, 1 in support mode) is admitted and
//   told ("viewer-joined"); any other is answered "busy" and deleted 3 s
//   later;
// - a message of an admitted session is told at once and its record deleted;
//   one of any other session is left alone;
// - a session that went is told ("peer-left") when it was admitted, and its
//   record deleted in every case.
// Its database writes go on the write chain; the host hears every message
// through `deliver`, at once and in the order of the actions.
//
// Main queue only.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Protocol/SignalMessage.h"
#include "TessalyCore/Signal/FirebaseDatabase.h"
#include "TessalyCore/Signal/FirebaseMode.h"
#include "TessalyCore/Signal/ServerClock.h"
#include "TessalyCore/Signal/SessionAction.h"
#include "TessalyCore/Signal/WriteChain.h"

namespace tessaly {

class SessionAdmission {
 public:
  struct Parts {
    FirebaseMode mode = FirebaseMode::mac;
    std::shared_ptr<WriteChain> chain;
    std::shared_ptr<FirebaseDatabase> database;
    std::shared_ptr<const ServerClock> clock;
    std::function<std::string()> deviceId;
    std::function<void(const SignalMessage&)> deliver;
  };

  explicit SessionAdmission(Parts parts) : parts_(std::move(parts)) {}

  void apply(const std::vector<SessionAction>& actions);

  bool admitted(const std::string& session) const { return sessions_.count(session) > 0; }
  const std::set<std::string>& sessions() const { return sessions_; }

  // Posts a message to an admitted session's viewer ("toViewer"); false,
  // and nothing written, for any other session.
  bool post(const std::string& session, const json::Value& body);
  // The host ends an admitted session: it leaves at once (the host is not
  // told), its viewer gets "peer-left", and its record goes 3 s later
  // without holding back later writes. False for any other session.
  bool drop(const std::string& session);
  // The stream is lost: every admitted session ends, in ascending order,
  // each told with "peer-left". Nothing is written.
  void endAll();
  // A new stream starts with nothing admitted.
  void clear() { sessions_.clear(); }

  // The database path of a session record ("sessions" in mac mode,
  // "shareSessions" in support mode); an empty sub-path names the record.
  std::string path(const std::string& session, const std::string& subPath) const;

  static constexpr double staleJoinMs = 60000;
  static constexpr size_t macLimit = 32;
  static constexpr size_t supportLimit = 1;

 private:
  void join(const SessionAction& action);
  void tell(const char* t, const std::string& session);
  // Deletes the session record on the chain, after a wait outside it.
  void remove(const std::string& session, std::chrono::seconds after);

  Parts parts_;
  std::set<std::string> sessions_;
};

}  // namespace tessaly

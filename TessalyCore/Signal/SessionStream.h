#pragma once
// The host's session tree as one server-sent-event stream: it opens the
// stream, cuts its bytes into events, turns the database's "put" and "patch"
// events into session actions (a fresh SessionWatcher per stream) and ends
// the stream when its life is over.
//
// The first event of any kind but "cancel" and "auth_revoked" (a keep-alive
// too) is announced by `ready` before its own actions. The stream ends in an
// orderly way (`done` with nothing) when the server closes it, on
// "auth_revoked", and with the first byte after `life`; it fails on an
// opening status other than 200 (FirebaseError::http with "could not open the
// stream"), on "cancel" (FirebaseError::cancelled with the event's data), on
// a transport failure, and when a line or an event outgrows the reader.
//
// Main queue only: the handlers run there, and one of them may cancel() the
// stream, after which nothing more is read or called. Build it with
// std::make_shared: a stream under way keeps it alive.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Signal/FirebaseFailure.h"
#include "TessalyCore/Signal/SessionAction.h"

namespace tessaly {

class SessionStream : public std::enable_shared_from_this<SessionStream> {
 public:
  struct Handlers {
    std::function<void()> opened;  // the server answered 200
    std::function<void()> ready;   // the first event arrived
    std::function<void(const std::vector<SessionAction>&)> actions;  // of each event, maybe none
  };

  // The longest life of a stream: the host signs in afresh after it.
  static constexpr std::chrono::seconds life{2700};
  // The longest silence of an open stream. The database sends a keep-alive
  // event every 30 seconds, so a healthy stream is never that quiet; one that
  // is has lost its connection.
  static constexpr std::chrono::seconds idle{60};

  SessionStream(Executor& main, std::shared_ptr<HttpClient> http) : main_(main), http_(std::move(http)) {}

  // Opens the stream at `url` (a database request URL of the session tree);
  // a stream still open is cancelled first. `done` runs once when it ends.
  void open(std::string url, Handlers handlers, FirebaseDone done);
  // Ends the stream without calling anything more.
  void cancel();

 private:
  struct Stream;

  Executor& main_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Stream> current_;
};

}  // namespace tessaly

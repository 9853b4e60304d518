// The session stream: one server-sent-event GET on the host's session tree
// per cycle, and the admission of the sessions it reports.
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Signal/ServerSentEventParser.h"

namespace tessaly {

using namespace std::chrono_literals;

namespace {

constexpr auto kStreamLife = std::chrono::seconds(2700);
// The longest silence of an open stream. The database sends a keep-alive
// event every 30 seconds, so a healthy stream is never that quiet; one that
// is has lost its connection.
constexpr auto kStreamIdle = std::chrono::seconds(60);
constexpr double kStaleJoinMs = 60000;

}  // namespace

void FirebaseSignalClient::watch(uint64_t run, Done done) {
  struct Stream {
    ServerSentEventParser parser;
    std::string line;
    bool opened = false;
    bool firstEvent = false;
    bool finished = false;
    MonoTime deadline{};
  };
  auto state = std::make_shared<Stream>();
  auto self = shared_from_this();
  // Ends the stream once, from whichever side.
  auto finish = [this, self, run, state, done](std::optional<Failure> failure) {
    if (state->finished) return;
    state->finished = true;
    stream_.cancel();
    if (!live(run)) return;
    done(std::move(failure));
  };

  HttpRequest request;
  request.method = "GET";
  request.url = config_.databaseRequestURL(
      std::string(mode_ == Mode::support ? "shareSessions" : "sessions") + "/" + deviceId_, idToken_);
  request.headers = {{"Accept", "text/event-stream"}};
  request.timeout = kStreamIdle;
  request.lifetime = 3600s;

  HttpStreamHandler handler;
  handler.onResponse = [this, self, run, state, finish](int status) {
    if (state->finished || !live(run)) return;
    if (status != 200) return finish(Failure::of(FirebaseError::http(status, "could not open the stream")));
    state->opened = true;
    startHeartbeat();
    state->deadline = main_.now() + kStreamLife;
  };
  handler.onData = [this, self, run, state, finish](std::string_view chunk) {
    if (state->finished) return;
    size_t start = 0;
    while (start < chunk.size()) {
      if (!live(run)) return finish(std::nullopt);
      if (main_.now() > state->deadline) return finish(std::nullopt);
      auto end = chunk.find('\n', start);
      if (end == std::string_view::npos) {
        state->line.append(chunk.substr(start));
        if (state->line.size() > ServerSentEventParser::maxBuffer)
          return finish(Failure::transport("the session stream sent a line that is too long"));
        return;
      }
      state->line.append(chunk.substr(start, end + 1 - start));
      start = end + 1;
      auto events = state->parser.feed(state->line);
      state->line.clear();
      if (state->parser.overflowed())
        return finish(Failure::transport("the session stream sent an event that is too large"));
      for (const auto& event : events) {
        if (event.event == "cancel") return finish(Failure::of(FirebaseError::cancelled(event.data)));
        if (event.event == "auth_revoked") return finish(std::nullopt);
        if (!state->firstEvent) {
          emitState(SignalClient::State::ready);
          SignalMessage ready("host-ready");
          ready.iceServers = config_.iceServers;
          emitMessage(ready);
          if (!live(run)) return finish(std::nullopt);
        }
        handle(watcher_.apply(event.event, event.data));
        state->firstEvent = true;
        if (!live(run)) return finish(std::nullopt);
      }
    }
  };
  handler.onEnd = [state, finish](std::optional<HttpError> error) {
    if (state->finished) return;
    if (error) return finish(Failure::transport(error->message));
    if (!state->opened) return finish(Failure::of(FirebaseError::http(0, "could not open the stream")));
    finish(std::nullopt);
  };
  stream_ = http_->stream(std::move(request), main_, std::move(handler));
}

void FirebaseSignalClient::handle(const std::vector<SessionAction>& actions) {
  for (const auto& action : actions) {
    switch (action.kind) {
      case SessionAction::Kind::viewerJoined: {
        if (action.createdAt && serverNowMs() - *action.createdAt > kStaleJoinMs) {
          remove(action.session, 0s);
          break;
        }
        const size_t limit = mode_ == Mode::mac ? 32 : 1;
        if (activeSessions_.size() < limit) {
          activeSessions_.insert(action.session);
          SignalMessage joined("viewer-joined");
          joined.session = action.session;
          joined.provider = action.provider;
          joined.email = action.email;
          joined.from = action.source.from;
          joined.fromName = action.source.fromName;
          emitMessage(joined);
        } else {
          SignalMessage busy("error");
          busy.code = "busy";
          enqueue(writeWork("POST", sessionPath(action.session, "toViewer"), body(busy)));
          remove(action.session, 3s);
        }
        break;
      }
      case SessionAction::Kind::message: {
        if (!activeSessions_.count(action.session)) break;
        enqueue(writeWork("DELETE", sessionPath(action.session, "toHost/" + action.key), std::nullopt));
        SignalMessage message = action.message;
        message.session = action.session;
        emitMessage(message);
        break;
      }
      case SessionAction::Kind::viewerGone: {
        if (activeSessions_.erase(action.session)) {
          SignalMessage left("peer-left");
          left.session = action.session;
          emitMessage(left);
        }
        remove(action.session, 0s);
        break;
      }
    }
  }
}

}  // namespace tessaly

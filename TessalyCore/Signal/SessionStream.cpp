/*
 * Each open() makes a new Stream record that the HTTP callbacks share, and every callback first
 * checks its `finished` flag. That way a stream that was cancelled or replaced ignores anything
 * that arrives late. The 200 response starts the life deadline. Data goes through read(), which
 * splits it into lines, feeds the parser and passes events to the watcher and the handlers. Every
 * way out goes through finish(), which runs `done` at most once.
 */
#include "TessalyCore/Signal/SessionStream.h"

#include "TessalyCore/Signal/ServerSentEventParser.h"
#include "TessalyCore/Signal/SessionWatcher.h"

namespace tessaly {

struct SessionStream::Stream {
  Handlers handlers;
  FirebaseDone done;
  TaskHandle request;
  ServerSentEventParser parser;
  SessionWatcher watcher;
  std::string line;
  bool opened = false;
  bool firstEvent = false;
  bool finished = false;
  MonoTime deadline{};

  // Ends the stream once, from whichever side; `done` only when asked.
  void finish(std::optional<FirebaseFailure> failure, bool tell = true) {
    // `finished` is set before the request is cancelled and `done` is called, so a callback that
    // re-enters during these steps does nothing.
    if (finished) return;
    finished = true;
    request.cancel();
    // `done` is moved out so it can never run twice, and the handlers are cleared so their
    // captured state is released.
    auto callback = std::move(done);
    handlers = {};
    if (tell && callback) callback(std::move(failure));
  }

  // Reads one chunk, line by line.
  void read(std::string_view chunk, MonoTime now) {
    size_t start = 0;
    while (start < chunk.size() && !finished) {
      // The deadline is checked only when bytes arrive, so a stream past its life ends in an
      // orderly way at the next line it receives, not by a timer.
      if (now > deadline) return finish(std::nullopt);
      auto end = chunk.find('\n', start);
      // A piece without a newline waits in `line` for the next chunk; if that buffer grows past
      // the parser's limit, the stream fails.
      if (end == std::string_view::npos) {
        line.append(chunk.substr(start));
        if (line.size() > ServerSentEventParser::maxBuffer)
          return finish(FirebaseFailure::transport("the session stream sent a line that is too long"));
        return;
      }
      line.append(chunk.substr(start, end + 1 - start));
      start = end + 1;
      // The parser only ever gets whole lines, with their newline included.
      auto events = parser.feed(line);
      line.clear();
      if (parser.overflowed())
        return finish(FirebaseFailure::transport("the session stream sent an event that is too large"));
      for (const auto& event : events) {
        if (event.event == "cancel") return finish(FirebaseFailure::of(FirebaseError::cancelled(event.data)));
        if (event.event == "auth_revoked") return finish(std::nullopt);
        // `ready` fires before the actions of the first event, and it may call cancel(), so
        // `finished` is checked before going on.
        if (!firstEvent) {
          firstEvent = true;
          if (auto ready = handlers.ready) ready();
          if (finished) return;
        }
        auto actions = watcher.apply(event.event, event.data);
        if (auto apply = handlers.actions) apply(actions);
        // A handler may cancel the stream, and then the rest of this chunk is dropped.
        if (finished) return;
      }
    }
  }
};

void SessionStream::cancel() {
  // current_ is moved out first so a stream is never finished twice; `tell` is false, so `done`
  // does not run.
  if (auto stream = std::move(current_)) stream->finish(std::nullopt, false);
}

void SessionStream::open(std::string url, Handlers handlers, FirebaseDone done) {
  // The earlier stream is marked finished, so its callbacks, which may still come, do nothing.
  cancel();
  auto stream = std::make_shared<Stream>();
  stream->handlers = std::move(handlers);
  stream->done = std::move(done);
  current_ = stream;

  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = {{"Accept", "text/event-stream"}};
  request.timeout = idle;
  request.lifetime = std::chrono::seconds(3600);

  HttpStreamHandler handler;
  // The captured `self` keeps this object alive, and so keeps main_ usable, while the request is
  // under way.
  auto self = shared_from_this();
  handler.onResponse = [self, stream](int status) {
    if (stream->finished) return;
    if (status != 200)
      return stream->finish(FirebaseFailure::of(FirebaseError::http(status, "could not open the stream")));
    stream->opened = true;
    // The life is counted from the 200 answer, not from open().
    stream->deadline = self->main_.now() + life;
    if (auto opened = stream->handlers.opened) opened();
  };
  handler.onData = [self, stream](std::string_view chunk) {
    if (!stream->finished) stream->read(chunk, self->main_.now());
  };
  handler.onEnd = [stream](std::optional<HttpError> error) {
    if (stream->finished) return;
    if (error) return stream->finish(FirebaseFailure::transport(error->message));
    // An end with no response and no error is counted as a failed opening, with status 0.
    if (!stream->opened) return stream->finish(FirebaseFailure::of(FirebaseError::http(0, "could not open the stream")));
    stream->finish(std::nullopt);
  };
  stream->request = http_->stream(std::move(request), main_, std::move(handler));
}

}  // namespace tessaly

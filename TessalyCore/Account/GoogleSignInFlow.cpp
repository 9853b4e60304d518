#include "TessalyCore/Account/GoogleSignInFlow.h"

namespace tessaly {

using SignInFailure = GoogleSignIn::Failure;
using SignedIn = GoogleSignIn::SignedIn;

GoogleSignInFlow::GoogleSignInFlow(Options options, Then then, Services services)
    : options_(std::move(options)),
      then_(std::move(then)),
      fetch_(std::move(services.fetch)),
      now_(services.now),
      state_(GoogleSignIn::randomText(18)),
      pkce_(GoogleSignIn::pkce()),
      queue_(services.dispatcher.makeSerial(queueLabel)),
      network_(std::move(services.network)) {}

void GoogleSignInFlow::start(Options options, Then then, Services services, Executor& caller, Started started) {
  auto flow = std::make_shared<GoogleSignInFlow>(std::move(options), std::move(then), services);
  flow->queue_->post([flow, &caller, started = std::move(started)]() mutable { flow->listen(caller, std::move(started)); });
}

void GoogleSignInFlow::listen(Executor& caller, Started started) {
  home_ = &caller;
  caller_ = &caller;
  started_ = std::move(started);
  starting_ = shared_from_this();
  std::weak_ptr<GoogleSignInFlow> weak = starting_;
  LoopbackListenerHandler handler;
  handler.onReady = [weak](uint16_t port) {
    auto flow = weak.lock();
    if (!flow || flow->listening_) return;
    flow->listening_ = true;
    flow->port_.store(port);
    flow->url_ = GoogleSignIn::authorizationURL(flow->options_.endpoints, flow->options_.client, port,
                                                flow->pkce_.challenge, flow->state_, flow->options_.loginHint);
    flow->queue_->postAfter(flow->options_.timeout, [weak] {
      if (auto flow = weak.lock()) flow->finish(unexpected(SignInFailure::cancelled()));
    });
    flow->answerStart(flow);
  };
  handler.onFailed = [weak](std::string error) {
    auto flow = weak.lock();
    if (!flow || flow->listening_) return;
    flow->listening_ = true;
    flow->listener_.reset();
    flow->answerStart(unexpected(SignInFailure::message(std::move(error))));
  };
  handler.onConnection = [weak](std::shared_ptr<LoopbackConnection> connection) {
    if (auto flow = weak.lock()) flow->accept(std::move(connection));
  };
  listener_ = network_->listen(queue_, std::move(handler));
}

void GoogleSignInFlow::answerStart(GoogleSignIn::Outcome<std::shared_ptr<GoogleSignInFlow>> outcome) {
  auto started = std::move(started_);
  started_ = nullptr;
  Executor* caller = caller_;
  caller_ = nullptr;
  auto keep = std::move(starting_);
  starting_.reset();
  if (started && caller) caller->post([started = std::move(started), outcome = std::move(outcome)] { started(outcome); });
}

void GoogleSignInFlow::accept(std::shared_ptr<LoopbackConnection> connection) {
  read(std::move(connection), std::make_shared<std::string>());
}

void GoogleSignInFlow::read(std::shared_ptr<LoopbackConnection> connection, std::shared_ptr<std::string> buffer) {
  std::weak_ptr<GoogleSignInFlow> weak = shared_from_this();
  connection->receive(GoogleSignIn::maxHeadBytes, [weak, connection, buffer](std::string bytes, bool ended) {
    auto flow = weak.lock();
    if (!flow) {
      connection->cancel();
      return;
    }
    *buffer += bytes;
    if (auto target = GoogleSignIn::requestTarget(*buffer)) {
      flow->handle(*target, connection);
    } else if (ended) {
      connection->cancel();
    } else {
      flow->read(connection, buffer);
    }
  });
}

void GoogleSignInFlow::handle(const std::string& target, const std::shared_ptr<LoopbackConnection>& connection) {
  if (!result_ && !busy_) {
    if (auto callback = GoogleSignIn::readCallback(target, state_)) {
      if (callback->kind == GoogleSignIn::Callback::Kind::code) {
        busy_ = true;
        runExchange(std::move(callback->value), connection);
        return;
      }
      const std::string text = GoogleSignIn::explainGoogleError(callback->value);
      reply(*connection, "200 OK", false, text + " You can close this tab.");
      finish(unexpected(SignInFailure::message(text)));
      return;
    }
  }
  reply(*connection, "404 Not Found", false, notWaitingText);
}

void GoogleSignInFlow::runExchange(std::string code, std::shared_ptr<LoopbackConnection> connection) {
  // The exchange holds the flow until it ends, even past the flow's end.
  auto self = shared_from_this();
  const std::string redirectURI = "http://127.0.0.1:" + std::to_string(port_.load());
  GoogleSignIn::exchange(
      code, pkce_.verifier, redirectURI, options_.client, options_.endpoints, fetch_, *queue_,
      [self, connection](GoogleSignIn::Outcome<GoogleSignIn::GoogleTokens> tokens) {
        if (!tokens) return self->endExchange(unexpected(tokens.error()), connection);
        GoogleSignIn::firebaseSignIn(
            tokens->idToken, tokens->accessToken, self->options_.apiKey, self->options_.authBase,
            self->options_.endpoints.providerId, self->fetch_, *self->queue_,
            [self, connection](GoogleSignIn::Outcome<json::Value> reply) {
              if (!reply) return self->endExchange(unexpected(reply.error()), connection);
              auto text = [&](const char* key) {
                auto it = reply->find(key);
                return it != reply->end() && it->is_string() ? it->get<std::string>() : std::string();
              };
              SignedIn signedIn{GoogleSignIn::userJSON(*reply, self->options_.apiKey, self->now_.nowMs(),
                                                       self->options_.endpoints.providerId),
                                text("idToken"), text("email")};
              if (!self->then_) return self->endExchange(signedIn, connection);
              self->home_->post([self, connection, signedIn] {
                self->then_(signedIn, [self, connection, signedIn](GoogleSignIn::Outcome<void> done) {
                  self->queue_->post([self, connection, signedIn, done] {
                    if (done) self->endExchange(signedIn, connection);
                    else self->endExchange(unexpected(done.error()), connection);
                  });
                });
              });
            });
      });
}

void GoogleSignInFlow::endExchange(GoogleSignIn::Outcome<SignedIn> outcome,
                                   std::shared_ptr<LoopbackConnection> connection) {
  if (outcome) {
    reply(*connection, "200 OK", true,
          "Signed in as " + outcome->email + ". You can close this tab and go back to Pellora.");
  } else {
    reply(*connection, "200 OK", false, outcome.error().description() + " Go back to Pellora and press Sign in again.");
    outcome = unexpected(SignInFailure::message(outcome.error().description()));
  }
  finish(std::move(outcome));
}

void GoogleSignInFlow::reply(LoopbackConnection& connection, std::string_view status, bool ok, std::string_view text) {
  const std::string body = GoogleSignIn::resultPage(ok, text);
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\n";
  head += "Content-Type: text/html; charset=utf-8\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n";
  head += "Cache-Control: no-store\r\n\r\n";
  connection.sendAndClose(head + body);
}

void GoogleSignInFlow::finish(GoogleSignIn::Outcome<SignedIn> outcome) {
  if (result_) return;
  result_ = outcome;
  if (listener_) {
    listener_->cancel();
    listener_.reset();
  }
  // A start still waiting for its listener is answered now.
  if (started_) {
    listening_ = true;
    answerStart(unexpected(SignInFailure::cancelled()));
  }
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [executor, done] : waiters) executor->post([done = std::move(done), outcome] { done(outcome); });
}

void GoogleSignInFlow::wait(Executor& caller, Waited done) {
  queue_->post([self = shared_from_this(), &caller, done = std::move(done)]() mutable {
    if (self->result_) {
      caller.post([done = std::move(done), outcome = *self->result_] { done(outcome); });
      return;
    }
    self->waiters_.emplace_back(&caller, std::move(done));
  });
}

void GoogleSignInFlow::stop() {
  queue_->post([self = shared_from_this()] { self->finish(unexpected(SignInFailure::cancelled())); });
}

}  // namespace tessaly

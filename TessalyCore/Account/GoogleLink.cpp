#include "TessalyCore/Account/GoogleLink.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

// One start() under way.
struct GoogleLink::Window {
  int64_t generation = 0;
  int64_t unlinks = 0;  // unlink() calls seen when the window began
  std::string pageBase;
  std::string token;
  double serverUntil = 0;  // the server's end of the request, ms since 1970
  std::function<void(Outcome)> done;

  void finish(Outcome outcome) {
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(outcome));
  }
};

bool GoogleLink::current(const Window& w) const { return run_ == w.generation; }

GoogleLink::GoogleLink(std::string deviceId, std::function<std::optional<std::string>()> pageBase,
                       std::function<void(const Url&)> openURL, Ops ops, std::function<Date()> now, Sleep sleep,
                       double pollSeconds)
    : deviceId_(std::move(deviceId)),
      pageBase_(std::move(pageBase)),
      openURL_(std::move(openURL)),
      ops_(std::move(ops)),
      now_(std::move(now)),
      sleep_(std::move(sleep)),
      pollSeconds_(pollSeconds) {}

GoogleLink::Sleep GoogleLink::timerOn(Executor& main) {
  return [&main](double seconds, std::function<void()> done) {
    auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    main.postAfter(delay, std::move(done));
  };
}

void GoogleLink::start(std::function<void(Outcome)> done) {
  if (state_ != State::idle) return done(Outcome::failed(alreadyWaiting));
  auto base = pageBase_();
  if (!base) {
    state_ = State::idle;
    lastProblem_ = noPage;
    onChange();
    return done(Outcome::failed(noPage));
  }
  auto w = std::make_shared<Window>();
  w->generation = ++run_;
  w->unlinks = unlinks_;
  w->pageBase = *base;
  w->done = std::move(done);
  lastProblem_.clear();
  state_ = State::starting;
  onChange();
  auto self = shared_from_this();
  ops_.open([self, w](Expected<AccountLinks::Request, FirebaseFailure> opened) {
    self->afterOpen(w, std::move(opened));
  });
}

void GoogleLink::afterOpen(std::shared_ptr<Window> w, Expected<AccountLinks::Request, FirebaseFailure> opened) {
  if (!opened) {
    // Not compared with the generation: a failed open ends as failed even
    // after a cancel().
    state_ = State::idle;
    lastProblem_ = explain(opened.error());
    onChange();
    return w->finish(Outcome::failed(lastProblem_));
  }
  if (!current(*w)) return w->finish(Outcome::cancelled());
  w->token = opened->token;
  w->serverUntil = opened->until;
  if (!direct) return openWindow(w, std::nullopt);
  auto self = shared_from_this();
  direct(w->token, [self, w](Expected<std::optional<DirectSignIn>, SignInError> answered) {
    self->afterDirect(w, std::move(answered));
  });
}

void GoogleLink::afterDirect(std::shared_ptr<Window> w, Expected<std::optional<DirectSignIn>, SignInError> answered) {
  if (!answered) {
    if (!current(*w)) return w->finish(Outcome::cancelled());
    ++run_;
    auto sentence = couldNotStart + describe(answered.error());
    auto self = shared_from_this();
    return closeRequest([self, w, sentence] {
      self->lastProblem_ = sentence;
      self->state_ = State::idle;
      self->onChange();
      w->finish(Outcome::failed(sentence));
    });
  }
  if (!current(*w)) {
    if (*answered && (*answered)->stop) (*answered)->stop();
    return w->finish(Outcome::cancelled());
  }
  openWindow(w, std::move(*answered));
}

void GoogleLink::openWindow(std::shared_ptr<Window> w, std::optional<DirectSignIn> flow) {
  flow_ = std::move(flow);
  directFailure_.reset();
  if (flow_ && flow_->wait) {
    std::weak_ptr<GoogleLink> weak = weak_from_this();
    const int64_t generation = w->generation;
    flow_->wait([weak, generation](std::optional<SignInError> failure) {
      // A normal end shows in the link record.
      if (!failure) return;
      auto self = weak.lock();
      if (!self || self->run_ != generation) return;
      self->directFailure_ = failure->cancelled ? std::string(timedOut) : describe(*failure);
    });
  }
  state_ = State::waiting;
  until_ = std::min(Date::fromMs(w->serverUntil), now_() + windowSeconds);
  if (flow_) {
    url_ = flow_->url;
  } else {
    std::string text = w->pageBase + "#link=" + deviceId_ + "." + w->token;
    if (auto extra = appHandoff()) text += "&" + *extra;
    url_ = Url::parse(text);
  }
  onChange();
  if (state_ == State::waiting && url_) openURL_(*url_);
  poll(w);
}

void GoogleLink::poll(std::shared_ptr<Window> w) {
  if (!current(*w)) return w->finish(Outcome::cancelled());
  auto self = shared_from_this();
  if (now_() < until_) {
    return sleep_(pollSeconds_, [self, w] {
      if (!self->current(*w)) return w->finish(Outcome::cancelled());
      if (self->directFailure_) {
        // The direct sign-in failed: reported at this poll.
        ++self->run_;
        self->flow_.reset();
        self->url_.reset();
        auto sentence = *self->directFailure_;
        return self->closeRequest([self, w, sentence] {
          self->state_ = State::idle;
          self->lastProblem_ = sentence;
          self->onChange();
          w->finish(Outcome::failed(sentence));
        });
      }
      self->ops_.read([self, w](Expected<std::optional<LinkRecord>, FirebaseFailure> read) {
        // A failed read counts as no record.
        self->afterRead(w, read ? *read : std::nullopt);
      });
    });
  }
  // The window has run out.
  ++run_;
  url_.reset();
  if (flow_) {
    auto stop = flow_->stop;
    flow_.reset();
    if (stop) stop();
  }
  closeRequest([self, w] {
    self->state_ = State::idle;
    self->lastProblem_ = timedOut;
    self->onChange();
    w->finish(Outcome::failed(timedOut));
  });
}

void GoogleLink::afterRead(std::shared_ptr<Window> w, std::optional<LinkRecord> record) {
  if (!record || !Crypto::constantTimeEqual(record->token, w->token) || record->email.empty()) return poll(w);
  // A record read while cancel() ran still ends linked (that link exists);
  // one read while unlink() ran does not, as unlink() has just removed it.
  if (unlinks_ != w->unlinks) return w->finish(Outcome::cancelled());
  ++run_;
  state_ = State::idle;
  url_.reset();
  flow_.reset();  // a finished sign-in; not stopped
  auto self = shared_from_this();
  closeRequest([self, w, email = record->email] {
    self->onChange();
    self->onLinked(email);
    w->finish(Outcome::linked(email));
  });
}

void GoogleLink::closeRequest(std::function<void()> then) {
  ops_.close(false, [then = std::move(then)](std::optional<FirebaseFailure>) { then(); });
}

void GoogleLink::cancel(std::function<void()> done) {
  if (state_ == State::idle) {
    if (done) done();
    return;
  }
  ++run_;
  state_ = State::idle;
  url_.reset();
  if (flow_) {
    auto stop = flow_->stop;
    flow_.reset();
    if (stop) stop();
  }
  onChange();
  ops_.close(false, [done = std::move(done)](std::optional<FirebaseFailure>) {
    if (done) done();
  });
}

void GoogleLink::unlink(std::function<void(std::optional<std::string>)> done) {
  ++run_;
  ++unlinks_;
  state_ = State::idle;
  url_.reset();
  // A direct sign-in in flow_ is left as it is.
  auto self = shared_from_this();
  ops_.close(true, [self, done = std::move(done)](std::optional<FirebaseFailure> failure) {
    self->onChange();
    std::optional<std::string> sentence;
    if (failure) sentence = describe(*failure);
    if (done) done(sentence);
  });
}

void GoogleLink::reopen() {
  if (state_ == State::waiting && url_) openURL_(*url_);
}

std::string GoogleLink::initials(std::string_view email) {
  auto local = email.substr(0, std::min(email.find('@'), email.size()));
  std::vector<std::string_view> words;
  size_t begin = 0;
  for (size_t i = 0; i <= local.size(); ++i) {
    if (i == local.size() || local[i] == '.' || local[i] == '_' || local[i] == '-') {
      if (i > begin) words.push_back(local.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  std::string result;
  if (words.size() < 2) {
    result = UnicodeText::prefix(local, 2);
  } else {
    result = UnicodeText::prefix(words[0], 1) + UnicodeText::prefix(words[1], 1);
  }
  return result.empty() ? "?" : UnicodeText::uppercased(result);
}

std::string GoogleLink::describe(const FirebaseFailure& error) { return error.description(); }

std::string GoogleLink::describe(const SignInError& error) { return error.description; }

std::string GoogleLink::explain(const FirebaseFailure& error) {
  if (error.error && error.error->kind() == FirebaseError::Kind::http &&
      (error.error->status() == 401 || error.error->status() == 403))
    return rulesNotUpdated;
  return couldNotStart + describe(error);
}

}  // namespace tessaly

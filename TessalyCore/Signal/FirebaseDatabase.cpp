// Database writes: the one REST primitive, the first-in-first-out write
// chain, outgoing messages, capability tokens and delayed removals.
#include <algorithm>
#include <regex>
#include <variant>

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

using namespace std::chrono_literals;

namespace {

std::string randomToken() { return Base64URL::encode(AuthProof::randomBytes(32)); }

// The first 200 bytes of a reply as UTF-8 text, or the empty text.
std::string replyPrefix(const std::string& body) {
  std::string prefix = body.substr(0, std::min<size_t>(200, body.size()));
  return UnicodeText::isValidUTF8(prefix) ? prefix : std::string();
}

}  // namespace

double FirebaseSignalClient::serverNowMs() const { return clock_.nowMs() + serverOffsetMs_; }

TaskHandle FirebaseSignalClient::write(const std::string& method, const std::string& path,
                                       std::optional<json::Value> body, WriteDone done) {
  HttpRequest request;
  request.method = method;
  request.url = config_.databaseRequestURL(path, idToken_);
  request.timeout = 60s;
  if (body) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(*body);
  }
  return http_->send(std::move(request), main_, [done = std::move(done)](HttpResult result) {
    if (auto* error = std::get_if<HttpError>(&result)) return done(Failure::transport(error->message), std::nullopt);
    const auto& response = std::get<HttpResponse>(result);
    if (response.status < 100) return done(Failure::of(FirebaseError::badResponse()), std::nullopt);
    if (response.status < 200 || response.status > 299)
      return done(Failure::of(FirebaseError::http(response.status, replyPrefix(response.body))), std::nullopt);
    if (response.body.empty()) return done(std::nullopt, std::nullopt);
    done(std::nullopt, json::parse(response.body));  // a body that is not JSON answers nothing
  });
}

void FirebaseSignalClient::enqueue(ChainWork work) {
  chain_.push_back(std::move(work));
  if (chainRunning_) return;
  chainRunning_ = true;
  main_.post([self = shared_from_this()] { self->runChain(); });
}

void FirebaseSignalClient::runChain() {
  if (chain_.empty()) {
    chainRunning_ = false;
    return;
  }
  auto work = std::move(chain_.front());
  chain_.pop_front();
  work([self = shared_from_this()](std::optional<Failure> failure) {
    if (failure) Log::error("Firebase relay write failed: " + failure->description());
    self->main_.post([self] { self->runChain(); });
  });
}

FirebaseSignalClient::ChainWork FirebaseSignalClient::writeWork(std::string method, std::string path,
                                                                std::optional<json::Value> body) {
  // Queued work holds no strong reference (it lives inside this client); the
  // chain's runner and the request under way keep the client alive.
  return [this, method = std::move(method), path = std::move(path), body = std::move(body)](Done done) {
    write(method, path, body, [done](std::optional<Failure> failure, std::optional<json::Value>) { done(failure); });
  };
}

void FirebaseSignalClient::remove(const std::string& session, std::chrono::seconds after) {
  auto path = sessionPath(session, "");
  if (after <= 0s) {
    enqueue(writeWork("DELETE", path, std::nullopt));
    return;
  }
  // The wait happens outside the chain, so later writes (an offer, ICE) are
  // not held back by it; the delete joins the chain when the wait is over,
  // after every write appended before it.
  main_.postAfter(after, [self = shared_from_this(), path] { self->enqueue(self->writeWork("DELETE", path, std::nullopt)); });
}

json::Value FirebaseSignalClient::body(const SignalMessage& message) {
  static const char* const kept[] = {"t", "sdp", "nonce", "code", "candidate", "sdpMid", "sdpMLineIndex", "pairing"};
  json::Value encoded;
  try {
    encoded = json::toValue(message);
  } catch (const json::EncodeError&) {
    return json::Value::object();
  }
  if (!encoded.is_object()) return json::Value::object();
  json::Value out = json::Value::object();
  for (const char* key : kept) {
    auto it = encoded.find(key);
    if (it != encoded.end()) out[key] = *it;
  }
  return out;
}

void FirebaseSignalClient::send(const SignalMessage& message) {
  main_.post([self = shared_from_this(), message] { self->sendNow(message); });
}

void FirebaseSignalClient::sendNow(const SignalMessage& message) {
  const auto& t = message.t;
  auto admitted = [&] { return message.session && activeSessions_.count(*message.session) > 0; };
  if (t == "offer" || t == "ice" || t == "notice" || t == "error") {
    if (!admitted()) return;
    enqueue(writeWork("POST", sessionPath(*message.session, "toViewer"), body(message)));
  } else if (t == "drop-viewer") {
    if (!admitted()) return;
    activeSessions_.erase(*message.session);
    enqueue(writeWork("POST", sessionPath(*message.session, "toViewer"), json::Value{{"t", "peer-left"}}));
    remove(*message.session, 3s);
  } else if (t == "pairing-open") {
    if (mode_ != Mode::mac) return;
    double window = message.seconds ? static_cast<double>(std::clamp<int64_t>(*message.seconds, 1, 300)) * 1000 : 120000;
    enqueue(writeWork("PUT", "hosts/" + deviceId_ + "/pairingUntil", json::Value(serverNowMs() + window)));
  } else if (t == "pairing-closed") {
    if (mode_ != Mode::mac) return;
    enqueue(writeWork("DELETE", "hosts/" + deviceId_ + "/pairingUntil", std::nullopt));
  } else if (t == "guest-open") {
    double window = message.seconds ? static_cast<double>(std::clamp<int64_t>(*message.seconds, 1, 900)) * 1000 : 600000;
    json::Value until(serverNowMs() + window);
    if (mode_ == Mode::mac) {
      enqueue(writeWork("PUT", "hosts/" + deviceId_ + "/guestUntil", until));
    } else {
      enqueue(writeWork("PUT", "shares/" + deviceId_ + "/until", until));
    }
  } else if (t == "guest-closed") {
    if (mode_ == Mode::mac) {
      enqueue(writeWork("DELETE", "hosts/" + deviceId_ + "/guestUntil", std::nullopt));
    } else {
      enqueue(writeWork("PUT", "shares/" + deviceId_ + "/until", json::Value(serverNowMs() - 1000)));
    }
  }
}

std::optional<std::string> FirebaseSignalClient::mintViewerToken(const std::string&) {
  auto token = randomToken();
  main_.post([self = shared_from_this(), token] {
    self->enqueue(self->writeWork("PUT", "hosts/" + self->deviceId_ + "/caps/" + token, json::Value(true)));
  });
  return token;
}

void FirebaseSignalClient::revokeViewerToken(const std::string& token) {
  static const std::regex shape("^[A-Za-z0-9_-]{20,64}$");
  if (!std::regex_match(token, shape)) return;
  main_.post([self = shared_from_this(), token] {
    self->enqueue(self->writeWork("DELETE", "hosts/" + self->deviceId_ + "/caps/" + token, std::nullopt));
  });
}

}  // namespace tessaly

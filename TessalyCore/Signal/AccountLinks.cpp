/*
 * Carries out the three link operations as chained REST calls on the database. Each one first
 * checks for an ID token and ends in the caller's completion. open deletes the old link record,
 * then PUTs a request made of fresh random bytes and the server-clock time plus five minutes. read
 * GETs the link record and keeps it only when both of its fields are strings. close DELETEs the
 * request and, only when unlinking, the record afterwards.
 */
#include "TessalyCore/Signal/AccountLinks.h"

#include "TessalyCore/Security/AuthProof.h"
#include "TessalyCore/Support/Base64URL.h"

namespace tessaly {

AccountLinks::AccountLinks(std::shared_ptr<FirebaseDatabase> database, std::shared_ptr<ServerClock> clock,
                           std::function<std::string()> deviceId)
    : database_(std::move(database)), clock_(std::move(clock)), deviceId_(std::move(deviceId)) {}

FirebaseFailure AccountLinks::notSignedIn() { return FirebaseFailure::of(FirebaseError::signIn(notConnected)); }

void AccountLinks::open(Opened done) {
  if (database_->token().empty()) return done(unexpected(notSignedIn()));
  // 24 random bytes give 32 Base64 characters (24 / 3 × 4).
  std::string token = Base64URL::encode(AuthProof::randomBytes(tokenBytes));
  // The server's time now, with the fraction of a millisecond the local
  // clock gives.
  const double now = clock_->localMs() + clock_->offsetMs();
  // The device ID is read once, so the DELETE and the PUT address the same ID.
  const std::string id = deviceId_();
  // The first completion holds this object so that its database_ can still send the PUT after the
  // DELETE answers.
  auto self = shared_from_this();
  database_->call(
      "DELETE", "links/" + id, std::nullopt,
      [self, id, token, now, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
        if (failure) return done(unexpected(std::move(*failure)));
        // The end counts from the time sampled before the DELETE, not from when the removal
        // answered: with now = 1000 ms, until = 301000 ms.
        Request request{token, now + requestLifetimeMs};
        json::Value body{{"token", request.token}, {"until", request.until}};
        self->database_->call("PUT", "linkRequests/" + id, std::move(body),
                              [request, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                                if (failure) return done(unexpected(std::move(*failure)));
                                // The caller receives exactly the token and end that were written.
                                done(request);
                              });
      });
}

void AccountLinks::read(Read done) {
  if (database_->token().empty()) return done(unexpected(notSignedIn()));
  database_->call("GET", "links/" + deviceId_(), std::nullopt,
                  [self = shared_from_this(), done](std::optional<FirebaseFailure> failure,
                                                    std::optional<json::Value> reply) {
                    if (failure) return done(unexpected(std::move(*failure)));
                    // A null reply (no link yet), a non-object reply, or missing or non-string
                    // fields all leave the record empty. None of these is a failure.
                    std::optional<LinkRecord> record;
                    if (reply && reply->is_object()) {
                      auto email = reply->find("email");
                      auto token = reply->find("token");
                      if (email != reply->end() && email->is_string() && token != reply->end() && token->is_string())
                        record = LinkRecord{email->get<std::string>(), token->get<std::string>()};
                    }
                    done(std::move(record));
                  });
}

void AccountLinks::close(bool unlink, FirebaseDone done) {
  // Without a token, close fails only when unlinking was asked for. Withdrawing the request alone
  // counts as done.
  if (database_->token().empty()) return done(unlink ? std::optional(notSignedIn()) : std::nullopt);
  const std::string id = deviceId_();
  auto self = shared_from_this();
  database_->call("DELETE", "linkRequests/" + id, std::nullopt,
                  [self, id, unlink, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                    // A failed withdrawal stops before the record is touched. Without unlink, the
                    // first DELETE's outcome is the answer.
                    if (failure || !unlink) return done(std::move(failure));
                    self->database_->call("DELETE", "links/" + id, std::nullopt,
                                          [done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                                            // The first DELETE has already succeeded, so close
                                            // with unlink answers with the record removal's
                                            // outcome alone.
                                            done(std::move(failure));
                                          });
                  });
}

}  // namespace tessaly

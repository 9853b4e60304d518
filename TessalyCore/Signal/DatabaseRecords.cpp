/*
 * Implements the bounded collections as chains of REST calls. Each recorder POSTs or PATCHes under
 * its collection and device ID. Then, when its counter says a trim is due, it lists the keys
 * through oldKeys and removes the surplus with removeAll or removeEach. The counters are members
 * that start at zero, so trim timing starts over with each new object. Completions capture a
 * shared pointer to this object so it stays alive across the chain.
 */
#include "TessalyCore/Signal/DatabaseRecords.h"

#include "TessalyCore/Support/Log.h"

namespace tessaly {

DatabaseRecords::DatabaseRecords(FirebaseMode mode, std::shared_ptr<FirebaseDatabase> database,
                                 std::function<std::string()> deviceId)
    : mode_(mode), database_(std::move(database)), deviceId_(std::move(deviceId)) {}

void DatabaseRecords::oldKeys(const std::string& path, int keep,
                              std::function<void(std::optional<FirebaseFailure>, Keys)> done) {
  // SessionHistory::oldKeys picks the keys beyond the newest `keep`. A listing failure answers
  // with no keys.
  database_->list(path, [keep, done = std::move(done)](std::optional<FirebaseFailure> failure, Keys keys) {
    if (failure) return done(std::move(failure), {});
    done(std::nullopt, SessionHistory::oldKeys(std::move(keys), keep));
  });
}

void DatabaseRecords::removeAll(const std::string& path, const Keys& keys, FirebaseDone done) {
  if (keys.empty()) return done(std::nullopt);
  // One PATCH that maps each key to null deletes them all: {"a": null, "b": null} removes a and b.
  json::Value nulls = json::Value::object();
  for (const auto& key : keys) nulls[key] = nullptr;
  database_->call("PATCH", path, std::move(nulls),
                  [done = std::move(done)](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                    done(std::move(failure));
                  });
}

// This recurses through the completion instead of looping, so each DELETE starts only after the
// previous one has answered. The key list is shared so every step reads the same vector.
void DatabaseRecords::removeEach(const std::string& path, std::shared_ptr<Keys> keys, size_t next,
                                 FirebaseDone done) {
  if (next >= keys->size()) return done(std::nullopt);
  database_->call("DELETE", path + "/" + (*keys)[next], std::nullopt,
                  [self = shared_from_this(), path, keys, next, done = std::move(done)](
                      std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                    if (failure) return done(std::move(failure));
                    self->removeEach(path, keys, next + 1, done);
                  });
}

// ---- History

void DatabaseRecords::recordHistory(json::Value record, Done done) {
  // With no token, done is called at once and finishedSessions_ is not counted, so this call never
  // triggers the attempts trim.
  if (database_->token().empty()) return done();
  const std::string path = "history/" + deviceId_();
  auto self = shared_from_this();
  database_->call("POST", path, std::move(record),
                  [self, path, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                    // Every outcome, at any step, ends in historyDone, so the session count
                    // advances exactly once per call that had a token.
                    if (failure) return self->historyDone(std::move(failure), done);
                    self->oldKeys(path, historyKeep, [self, path, done](std::optional<FirebaseFailure> failure, Keys old) {
                      if (failure) return self->historyDone(std::move(failure), done);
                      self->removeEach(path, std::make_shared<Keys>(std::move(old)), 0,
                                       [self, done](std::optional<FirebaseFailure> failure) {
                                         self->historyDone(std::move(failure), done);
                                       });
                    });
                  });
}

void DatabaseRecords::historyDone(std::optional<FirebaseFailure> failure, Done done) {
  // The description names the failure, never the request's URL.
  if (failure) Log::error("history: " + failure->description());
  // With attemptsTrimEvery 25, the 25th, 50th ... call hands done to trimAttempts, which calls it
  // when the trim ends. Any other call answers here.
  if (++finishedSessions_ % attemptsTrimEvery == 0) return trimAttempts(std::move(done));
  done();
}

// ---- Usage

void DatabaseRecords::recordUsage(json::Value record, Done done) {
  if (database_->token().empty()) return done();
  const std::string path = "usage/" + deviceId_();
  auto self = shared_from_this();
  database_->call("POST", path, std::move(record),
                  [self, path, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                    if (failure) return done();
                    // The counter grows before the test, so a remainder of 1 selects the 1st,
                    // 26th, 51st stored record. A failed store returns above without counting.
                    if (++self->usageWrites_ % usageTrimEvery != 1) return done();
                    self->oldKeys(path, usageKeep, [self, path, done](std::optional<FirebaseFailure> failure, Keys old) {
                      if (failure) return done();
                      // Trim failures are ignored because the record was already stored.
                      self->removeAll(path, old, [done](std::optional<FirebaseFailure>) { done(); });
                    });
                  });
}

// ---- Logs

void DatabaseRecords::recordLogs(json::Value batch, Stored done) {
  // An empty or non-object batch answers false without being sent or counted.
  if (database_->token().empty() || !batch.is_object() || batch.empty()) return done(false);
  const std::string path = "logs/" + deviceId_();
  auto self = shared_from_this();
  database_->call("PATCH", path, std::move(batch),
                  [self, path, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                    if (failure) return done(false);
                    // With logsTrimEvery 10, the 1st, 11th, 21st stored batch is trimmed. Every
                    // other stored batch answers true at once.
                    if (++self->logWrites_ % logsTrimEvery != 1) return done(true);
                    self->oldKeys(path, logsKeep, [self, path, done](std::optional<FirebaseFailure> failure, Keys old) {
                      if (failure) return done(false);
                      // On a trim batch, a failed listing or removal answers false even though the
                      // batch itself was stored.
                      self->removeAll(path, old, [done](std::optional<FirebaseFailure> failure) { done(!failure); });
                    });
                  });
}

// ---- Sign-in attempts

void DatabaseRecords::trimAttempts(Done done) {
  // Outside mac mode, or without a token, nothing is listed and done is called at once.
  if (mode_ != FirebaseMode::mac || database_->token().empty()) return done();
  const std::string path = "attempts/" + deviceId_();
  auto self = shared_from_this();
  oldKeys(path, attemptsKeep, [self, path, done](std::optional<FirebaseFailure> failure, Keys old) {
    if (failure) return done();
    self->removeAll(path, old, [done](std::optional<FirebaseFailure>) { done(); });
  });
}

}  // namespace tessaly

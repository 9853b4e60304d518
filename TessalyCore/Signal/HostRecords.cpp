/*
 * Writes this host's own records to the database in each connection cycle. claim() makes sure the
 * device ID belongs to the signed-in account and may replace host_.deviceId along the way.
 * announce() then writes under that ID through a list of steps run one after another. The
 * heartbeat rewrites the two online stamps on a timer. Every request made through call() keeps the
 * object alive until its reply, and request_ holds the handle that cancel() forgets. The heartbeat
 * holds only a weak pointer and a stop flag, so it ends once the object is gone or the flag is
 * set.
 */
#include "TessalyCore/Signal/HostRecords.h"

#include <exception>

#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/SystemInfo.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

// The Firebase server-value placeholder: the server stores its own time in milliseconds in place
// of this object, and the PUT answers the stored number, which announce() and announceSupport()
// use to measure the clock.
json::Value serverTimestamp() { return json::Value{{".sv", "timestamp"}}; }

// Steps whose answer is only their success.
FirebaseDatabase::Reply onlyFailure(FirebaseDone next) {
  // The reply value is dropped, so a step that only needs success can pass its `next` straight to
  // call().
  return [next = std::move(next)](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
    next(std::move(failure));
  };
}

}  // namespace

HostRecords::HostRecords(Host host, Parts parts) : host_(std::move(host)), parts_(std::move(parts)) {
  // Starting equal to the first ID means identified() reports only an ID drawn later by claim().
  toldDeviceId_ = host_.deviceId;
}

void HostRecords::call(const std::string& method, const std::string& path, std::optional<json::Value> body,
                       FirebaseDatabase::Reply done) {
  // Capturing `self` keeps this object alive until the reply arrives, even if its owner lets go of
  // it first.
  request_ = parts_.database->call(method, path, std::move(body),
                                   [self = shared_from_this(), done = std::move(done)](
                                       std::optional<FirebaseFailure> failure, std::optional<json::Value> value) {
                                     done(std::move(failure), std::move(value));
                                   });
}

// Runs steps[next] and continues from its callback with next + 1, so each step starts only after
// the one before it succeeded. The first failure ends the run with that failure, and the later
// steps never run. An empty list answers success at once. The shared vector keeps the steps alive
// until the last callback.
void HostRecords::inOrder(std::shared_ptr<std::vector<Step>> steps, size_t next, FirebaseDone done) {
  if (next == steps->size()) return done(std::nullopt);
  (*steps)[next]([self = shared_from_this(), steps, next, done](std::optional<FirebaseFailure> failure) {
    if (failure) return done(std::move(failure));
    self->inOrder(steps, next + 1, done);
  });
}

void HostRecords::claim(FirebaseDone done) {
  // Outside mac mode with an anonymous account, or with no signed-in uid, nothing is checked and
  // the claim counts as a success.
  if (host_.mode != FirebaseMode::mac || !host_.anonymousAccount || parts_.uid().empty()) return done(std::nullopt);
  claim(0, std::move(done));
}

// The owner hears of every ID it does not know yet, also of one drawn by an
// earlier cycle whose claims all failed.
void HostRecords::identified(FirebaseDone done) {
  if (host_.deviceId != toldDeviceId_) {
    toldDeviceId_ = host_.deviceId;
    if (parts_.identityChanged) parts_.identityChanged(host_.deviceId);
  }
  done(std::nullopt);
}

// Reads the owner of hosts/<ID>. If it is already this uid, nothing is written. Otherwise it PUTs
// the whole host record. A 401 or 403 draws the next ID and tries again. The check against
// mostReplacedIDs comes after the draw, so with the limit of 4 the fifth refusal still draws a
// fifth new ID. That ID is never tried and is not yet told to the owner. A later cycle that
// succeeds with it tells the owner through identified().
void HostRecords::claim(int replaced, FirebaseDone done) {
  const std::string uid = parts_.uid();
  call("GET", "hosts/" + host_.deviceId + "/owner", std::nullopt,
       [this, uid, replaced, done](std::optional<FirebaseFailure> failure, std::optional<json::Value> owner) {
         if (failure) return done(failure);
         // A matching owner skips the write; the online stamp and name are written by announce()
         // afterwards.
         if (owner && owner->is_string() && owner->get<std::string>() == uid) return identified(done);
         // A PUT replaces the whole hosts/<ID> record with owner, online stamp and, when known,
         // the name.
         json::Value record{{"owner", uid}, {"online", serverTimestamp()}};
         if (!host_.name.empty()) record["name"] = UnicodeText::prefix(host_.name, 64);
         call("PUT", "hosts/" + host_.deviceId, record,
              [this, replaced, done](std::optional<FirebaseFailure> failure, std::optional<json::Value>) {
                if (!failure) return identified(done);
                const auto& e = failure->error;
                // Only an HTTP 401 or 403 counts as a refused ID. Any other failure, or one
                // without an error, ends the claim and keeps the ID.
                if (!e || e->kind() != FirebaseError::Kind::http || (e->status() != 401 && e->status() != 403))
                  return done(failure);
                Log::error("this Mac's ID " + host_.deviceId + " belongs to someone else; taking another");
                try {
                  // When nextID throws, the assignment does not happen, so host_.deviceId keeps
                  // the refused ID.
                  host_.deviceId = parts_.nextID(host_.deviceId);
                } catch (const std::exception& error) {
                  return done(FirebaseFailure::transport(error.what()));
                }
                if (replaced == mostReplacedIDs)
                  return done(FirebaseFailure::of(FirebaseError::signIn("could not get an ID for this Mac")));
                claim(replaced + 1, done);
              });
       });
}

void HostRecords::announce(FirebaseDone done) {
  // Support mode writes a share instead of host records.
  if (host_.mode == FirebaseMode::support) return announceSupport(std::move(done));
  // The ID and name are copied now, so every step writes under the same ID.
  const std::string id = host_.deviceId;
  const std::string name = UnicodeText::prefix(host_.name, 64);
  auto steps = std::make_shared<std::vector<Step>>();
  // sentAt is read while the steps are built. This step is the first one, and inOrder runs it at
  // once.
  steps->push_back([this, id, sentAt = parts_.clock->localMs()](FirebaseDone next) {
    call("PUT", "hosts/" + id + "/online", serverTimestamp(),
         [this, sentAt, next](std::optional<FirebaseFailure> failure, std::optional<json::Value> reply) {
           // The offset is the server stamp minus sentAt, measured only on a numeric success
           // reply. For example, a stamp of 1000500 against a sentAt of 1000000 gives +500 ms.
           if (!failure && reply && reply->is_number()) parts_.clock->measured(reply->get<double>(), sentAt);
           next(failure);
         });
  });
  // With no name, hosts/<ID>/name is not written, and the directory record below shows "Mac".
  if (!name.empty())
    steps->push_back([this, id, name](FirebaseDone next) { call("PUT", "hosts/" + id + "/name", name, onlyFailure(next)); });
  steps->push_back([this, id, name](FirebaseDone next) {
    json::Value record{{"name", name.empty() ? std::string("Mac") : name},
                       {"online", serverTimestamp()},
                       {"platform", UnicodeText::prefix(host_.platform, 16)}};
    if (!host_.version.empty()) record["version"] = UnicodeText::prefix(host_.version, 16);
    // The system-info entries are set after the fixed fields, so any entry with the same key
    // replaces that field.
    for (const auto& [key, value] : SystemInfo::listing(SystemInfo::current())) record[key] = value;
    call("PUT", "directory/" + id, record, onlyFailure(next));
  });
  // Every session record of the host goes before the stream opens; guest
  // access stays closed until it is announced again.
  for (const std::string& target : {"sessions/" + id, "hosts/" + id + "/guestUntil"})
    steps->push_back([this, target](FirebaseDone next) { call("DELETE", target, std::nullopt, onlyFailure(next)); });
  // Runs last, after every other write of this cycle has succeeded.
  steps->push_back([this](FirebaseDone next) { cleanUpRetiredID(next); });
  inOrder(steps, 0, std::move(done));
}

void HostRecords::cleanUpRetiredID(FirebaseDone done) {
  auto retired = DeviceIdentity::retiredID(parts_.identityDirectory);
  // Only a retired ID in the legacy format is cleaned up. With none, the step succeeds at once.
  if (!retired || !DeviceIdentity::isLegacy(*retired)) return done(std::nullopt);
  const std::string old = *retired;
  // Failures are ignored: the ID is retired all the same.
  call("DELETE", "directory/" + old, std::nullopt,
       [this, old, done](std::optional<FirebaseFailure>, std::optional<json::Value>) {
         // The second delete runs whatever the first one answered. Then the note is cleared and
         // the step reports success.
         call("DELETE", "sessions/" + old, std::nullopt,
              [this, done](std::optional<FirebaseFailure>, std::optional<json::Value>) {
                DeviceIdentity::clearRetired(parts_.identityDirectory);
                done(std::nullopt);
              });
       });
}

void HostRecords::announceSupport(FirebaseDone done) {
  const std::string code = host_.deviceId;
  const double sentAt = parts_.clock->localMs();
  // The share is written with this uid as owner. Its `until` is the server's time, read back below
  // to measure the clock.
  call("PUT", "shares/" + code, json::Value{{"owner", parts_.uid()}, {"until", serverTimestamp()}},
       [this, code, sentAt, done](std::optional<FirebaseFailure> failure, std::optional<json::Value> reply) {
         if (failure) return done(failure);
         if (reply && reply->is_object()) {
           auto until = reply->find("until");
           if (until != reply->end() && until->is_number()) parts_.clock->measured(until->get<double>(), sentAt);
         }
         // A failed share write ends above, before the old share sessions are deleted.
         call("DELETE", "shareSessions/" + code, std::nullopt, onlyFailure(done));
       });
}

void HostRecords::startHeartbeat() {
  // Any earlier loop is cancelled first, so a restart never leaves two loops running. In support
  // mode there is then none.
  heartbeat_.cancel();
  if (host_.mode == FirebaseMode::support) return;  // a share has no online stamp
  // Each start gets its own flag, handed to heartbeat_. A loop from an earlier start checks only
  // its own flag.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  heartbeat_ = TaskHandle(stopped);
  beat(stopped);
}

// Waits one interval, then writes the host's online stamp, then the directory's, and schedules the
// next beat only after the second reply. Beats therefore never overlap, and they come 30 s plus
// two round trips apart. The database is called directly, not through call(), so the heartbeat
// neither keeps the object alive nor touches request_. The device ID is read at each beat, so a
// replaced ID is followed.
void HostRecords::beat(std::shared_ptr<std::atomic<bool>> stopped) {
  std::weak_ptr<HostRecords> weak = weak_from_this();
  parts_.database->main().postAfter(heartbeatInterval, [weak, stopped] {
    auto self = weak.lock();
    if (!self || stopped->load()) return;
    // Failures and replies are ignored; the offset is measured by announce() only.
    auto database = self->parts_.database;
    // A failed first write does not stop the second.
    database->call("PUT", "hosts/" + self->host_.deviceId + "/online", serverTimestamp(),
                   [weak, stopped](std::optional<FirebaseFailure>, std::optional<json::Value>) {
                     auto self = weak.lock();
                     if (!self || stopped->load()) return;
                     self->parts_.database->call("PUT", "directory/" + self->host_.deviceId + "/online",
                                                 serverTimestamp(),
                                                 [weak, stopped](std::optional<FirebaseFailure>, std::optional<json::Value>) {
                                                   auto self = weak.lock();
                                                   if (!self || stopped->load()) return;
                                                   self->beat(stopped);
                                                 });
                   });
  });
}

}  // namespace tessaly

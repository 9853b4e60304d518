// The device-ID claim and the host's records: the host and directory records
// in mac mode, the share in support mode, and the clean-up of a retired ID.
#include <exception>

#include "TessalyCore/Signal/FirebaseSignalClient.h"
#include "TessalyCore/Support/DeviceIdentity.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/SystemInfo.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace {

json::Value serverTimestamp() { return json::Value{{".sv", "timestamp"}}; }

constexpr int kMostReplacedIDs = 4;

}  // namespace

TaskHandle FirebaseSignalClient::runWrite(uint64_t run, const std::string& method, const std::string& path,
                                          std::optional<json::Value> body, WriteDone done) {
  runRequest_ = write(method, path, std::move(body),
                      [this, self = shared_from_this(), run, done](std::optional<Failure> failure,
                                                                   std::optional<json::Value> value) {
                        if (!live(run)) return;
                        done(std::move(failure), std::move(value));
                      });
  return runRequest_;
}

void FirebaseSignalClient::inOrder(uint64_t run, std::vector<std::function<void(Done)>> steps, Done done) {
  using Steps = std::vector<std::function<void(Done)>>;
  struct Runner {
    static void step(std::shared_ptr<FirebaseSignalClient> self, uint64_t run, std::shared_ptr<Steps> list, size_t i,
                     Done done) {
      if (!self->live(run)) return;
      if (i == list->size()) return done(std::nullopt);
      (*list)[i]([self, run, list, i, done](std::optional<Failure> failure) {
        if (!self->live(run)) return;
        if (failure) return done(failure);
        step(self, run, list, i + 1, done);
      });
    }
  };
  Runner::step(shared_from_this(), run, std::make_shared<Steps>(std::move(steps)), 0, std::move(done));
}

void FirebaseSignalClient::claimOwnership(uint64_t run, Done done) {
  if (mode_ != Mode::mac || !config_.email.empty() || uid_.empty()) return done(std::nullopt);
  claim(run, 0, std::move(done));
}

void FirebaseSignalClient::claim(uint64_t run, int replaced, Done done) {
  runWrite(run, "GET", "hosts/" + deviceId_ + "/owner", std::nullopt,
           [this, run, replaced, done](std::optional<Failure> failure, std::optional<json::Value> owner) {
             if (failure) return done(failure);
             // The owner hears of every ID it does not know yet, also of one
             // drawn by an earlier cycle whose claims all failed.
             auto identified = [this, done] {
               if (deviceId_ != toldDeviceId_) {
                 toldDeviceId_ = deviceId_;
                 if (auto callback = onIdentityChanged_) callback(deviceId_);
               }
               done(std::nullopt);
             };
             if (owner && owner->is_string() && owner->get<std::string>() == uid_) return identified();
             json::Value record{{"owner", uid_}, {"online", serverTimestamp()}};
             if (!name_.empty()) record["name"] = UnicodeText::prefix(name_, 64);
             runWrite(run, "PUT", "hosts/" + deviceId_, record,
                      [this, run, replaced, done, identified](std::optional<Failure> failure, std::optional<json::Value>) {
                        if (!failure) return identified();
                        const auto& e = failure->error;
                        if (!e || e->kind() != FirebaseError::Kind::http || (e->status() != 401 && e->status() != 403))
                          return done(failure);
                        Log::error("this Mac's ID " + deviceId_ + " belongs to someone else; taking another");
                        try {
                          deviceId_ = nextID_(deviceId_);
                        } catch (const std::exception& error) {
                          return done(Failure::transport(error.what()));
                        }
                        if (replaced == kMostReplacedIDs)
                          return done(Failure::of(FirebaseError::signIn("could not get an ID for this Mac")));
                        claim(run, replaced + 1, done);
                      });
           });
}

void FirebaseSignalClient::announce(uint64_t run, Done done) {
  if (mode_ == Mode::support) return announceSupport(run, std::move(done));
  const double localMs = clock_.nowMs();
  std::vector<std::function<void(Done)>> steps;
  steps.push_back([this, run, localMs](Done next) {
    runWrite(run, "PUT", "hosts/" + deviceId_ + "/online", serverTimestamp(),
             [this, localMs, next](std::optional<Failure> failure, std::optional<json::Value> reply) {
               if (!failure && reply && reply->is_number()) serverOffsetMs_ = reply->get<double>() - localMs;
               next(failure);
             });
  });
  if (!name_.empty()) {
    steps.push_back([this, run](Done next) {
      runWrite(run, "PUT", "hosts/" + deviceId_ + "/name", json::Value(UnicodeText::prefix(name_, 64)),
               [next](std::optional<Failure> failure, std::optional<json::Value>) { next(failure); });
    });
  }
  steps.push_back([this, run](Done next) {
    json::Value record{{"name", name_.empty() ? std::string("Mac") : UnicodeText::prefix(name_, 64)},
                       {"online", serverTimestamp()},
                       {"platform", UnicodeText::prefix(platform_, 16)}};
    if (!version_.empty()) record["version"] = UnicodeText::prefix(version_, 16);
    for (const auto& [key, value] : SystemInfo::listing(SystemInfo::current())) record[key] = value;
    runWrite(run, "PUT", "directory/" + deviceId_, record,
             [next](std::optional<Failure> failure, std::optional<json::Value>) { next(failure); });
  });
  // Every session record of the host goes before the stream opens; guest
  // access stays closed until it is announced again.
  for (const std::string& target : {"sessions/" + deviceId_, "hosts/" + deviceId_ + "/guestUntil"}) {
    steps.push_back([this, run, target](Done next) {
      runWrite(run, "DELETE", target, std::nullopt,
               [next](std::optional<Failure> failure, std::optional<json::Value>) { next(failure); });
    });
  }
  steps.push_back([this, run](Done next) { cleanUpRetiredID(run, next); });
  inOrder(run, std::move(steps), [this, done](std::optional<Failure> failure) {
    if (!failure) {
      watcher_ = SessionWatcher();
      activeSessions_.clear();
    }
    done(failure);
  });
}

void FirebaseSignalClient::cleanUpRetiredID(uint64_t run, Done done) {
  auto retired = DeviceIdentity::retiredID(identityDirectory_);
  if (!retired || !DeviceIdentity::isLegacy(*retired)) return done(std::nullopt);
  const std::string old = *retired;
  // Failures are ignored: the ID is retired all the same.
  runWrite(run, "DELETE", "directory/" + old, std::nullopt,
           [this, run, old, done](std::optional<Failure>, std::optional<json::Value>) {
             runWrite(run, "DELETE", "sessions/" + old, std::nullopt,
                      [this, done](std::optional<Failure>, std::optional<json::Value>) {
                        DeviceIdentity::clearRetired(identityDirectory_);
                        done(std::nullopt);
                      });
           });
}

void FirebaseSignalClient::announceSupport(uint64_t run, Done done) {
  const double localMs = clock_.nowMs();
  runWrite(run, "PUT", "shares/" + deviceId_, json::Value{{"owner", uid_}, {"until", serverTimestamp()}},
           [this, run, localMs, done](std::optional<Failure> failure, std::optional<json::Value> reply) {
             if (failure) return done(failure);
             if (reply && reply->is_object()) {
               auto until = reply->find("until");
               if (until != reply->end() && until->is_number()) serverOffsetMs_ = until->get<double>() - localMs;
             }
             runWrite(run, "DELETE", "shareSessions/" + deviceId_, std::nullopt,
                      [this, done](std::optional<Failure> failure, std::optional<json::Value>) {
                        if (!failure) {
                          watcher_ = SessionWatcher();
                          activeSessions_.clear();
                        }
                        done(failure);
                      });
           });
}

void FirebaseSignalClient::startHeartbeat() {
  heartbeat_.cancel();
  if (mode_ == Mode::support) return;  // a share has no online stamp
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  heartbeat_ = TaskHandle(stopped);
  beat(stopped);
}

void FirebaseSignalClient::beat(std::shared_ptr<std::atomic<bool>> stopped) {
  std::weak_ptr<FirebaseSignalClient> weak = weak_from_this();
  main_.postAfter(std::chrono::seconds(30), [weak, stopped] {
    auto self = weak.lock();
    if (!self || stopped->load()) return;
    // Failures and replies are ignored; the offset is measured by the host records only.
    self->write("PUT", "hosts/" + self->deviceId_ + "/online", serverTimestamp(),
                [weak, stopped](std::optional<Failure>, std::optional<json::Value>) {
                  auto self = weak.lock();
                  if (!self || stopped->load()) return;
                  self->write("PUT", "directory/" + self->deviceId_ + "/online", serverTimestamp(),
                              [weak, stopped](std::optional<Failure>, std::optional<json::Value>) {
                                auto self = weak.lock();
                                if (!self || stopped->load()) return;
                                self->beat(stopped);
                              });
                });
  });
}

}  // namespace tessaly

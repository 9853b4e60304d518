#pragma once
// The collections the host keeps about itself in the database, each bounded
// to its newest records: the session history, the usage records, the
// uploaded log lines and the sign-in attempts (which only viewers write).
// The keys of push records and log lines sort by time, so the newest are
// those whose keys come last.
//
// Each writer stores its record, then lists the collection (shallow) and
// deletes the oldest keys beyond what it keeps: history after every record,
// one DELETE per key, oldest first; usage after the 1st, 26th, 51st ...
// record and logs after the 1st, 11th, 21st ... batch, each with one PATCH
// of nulls; the attempts whenever trimAttempts() runs, which the 25th, 50th
// ... history record does too. Every request is awaited in turn and none
// goes through the write chain. Without an ID token nothing is sent and
// nothing counted.
//
// Only the history writer logs ("history: " and the failure's description,
// never a URL or its token); the others swallow their failures, recordLogs
// answering false.
//
// Main queue only; completions run there. Build it with std::make_shared: a
// call under way keeps it alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Signal/FirebaseDatabase.h"
#include "TessalyCore/Signal/FirebaseMode.h"
#include "TessalyCore/Signal/SessionHistory.h"
#include "TessalyCore/Security/SignInLog.h"
#include "TessalyCore/Support/LogPolicy.h"

namespace tessaly {

class DatabaseRecords : public std::enable_shared_from_this<DatabaseRecords> {
 public:
  using Done = std::function<void()>;
  using Stored = std::function<void(bool stored)>;

  // Records kept per collection.
  static constexpr int historyKeep = SessionHistory::keep;
  static constexpr int usageKeep = 500;  // SessionUsage::keep
  static constexpr int logsKeep = LogPolicy::keep;
  static constexpr int attemptsKeep = SignInLog::attemptsKeep;
  // How often the trims run: every this many stored records or batches.
  static constexpr int64_t usageTrimEvery = 25;
  static constexpr int64_t logsTrimEvery = 10;
  static constexpr int64_t attemptsTrimEvery = 25;  // history records

  DatabaseRecords(FirebaseMode mode, std::shared_ptr<FirebaseDatabase> database,
                  std::function<std::string()> deviceId);

  // One history record (a JSON object), then the history trim; the 25th,
  // 50th ... call that found an ID token also trims the attempts.
  void recordHistory(json::Value record, Done done);
  // One usage record (a JSON object); a failed store is not counted.
  void recordUsage(json::Value record, Done done);
  // One batch of log lines ({line key: line record}); `done` is told
  // whether it was stored and, when a trim was due, trimmed. An empty
  // batch (or one that is not an object) sends nothing and answers false.
  void recordLogs(json::Value batch, Stored done);
  // Mac mode only.
  void trimAttempts(Done done);

  int64_t usageWrites() const { return usageWrites_; }
  int64_t finishedSessions() const { return finishedSessions_; }
  int64_t logWrites() const { return logWrites_; }

 private:
  using Keys = std::vector<std::string>;
  // Lists `collection`/ID and answers the keys beyond the newest `keep`.
  void oldKeys(const std::string& path, int keep, std::function<void(std::optional<FirebaseFailure>, Keys)> done);
  // One PATCH that maps each key to null; nothing to send answers at once.
  void removeAll(const std::string& path, const Keys& keys, FirebaseDone done);
  // DELETEs the keys one after the other; stops at the first failure.
  void removeEach(const std::string& path, std::shared_ptr<Keys> keys, size_t next, FirebaseDone done);
  void historyDone(std::optional<FirebaseFailure> failure, Done done);

  const FirebaseMode mode_;
  const std::shared_ptr<FirebaseDatabase> database_;
  const std::function<std::string()> deviceId_;
  int64_t usageWrites_ = 0;       // usage records stored
  int64_t finishedSessions_ = 0;  // history calls that found an ID token
  int64_t logWrites_ = 0;         // log batches stored
};

}  // namespace tessaly

#pragma once
// Collects the process's log lines for a remote store. Each line is cleaned
// by LogPolicy::prepare, deduplicated (the same message within 5 s is
// dropped), rate-limited (at most 60 lines in any minute), keyed, queued (at
// most 100 waiting, the oldest dropped) and sent in batches through the
// `send` function of its owner. A failed batch goes back to the front of the
// queue and the next attempt waits five times the delay.
//
// Threads: add() is called from every thread that logs; all state is under
// one lock, which is never held while `now` or `send` run. Delayed flushes
// run on the executor given at creation, which must outlive the uploader.
// Nothing here logs: a line about the uploader would feed the uploader.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/Json.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

class LogUploader final : public LogLineReceiver, public std::enable_shared_from_this<LogUploader> {
 public:
  struct Line {
    std::string key;
    double t = 0;  // milliseconds since 1970
    std::string level;
    std::string msg;
    bool operator==(const Line&) const = default;
  };

  // One member of a batch as the store keeps it, named by the line's key.
  struct Entry {
    double t = 0;
    std::string level;
    std::string msg;
    template <class V>
    void fields(V& v) {
      v("t", t);
      v("level", level);
      v("msg", msg);
    }
  };

  // Tells the uploader whether the batch was taken. Call it exactly once,
  // from any thread (later calls are ignored).
  using Done = std::function<void(bool taken)>;
  // Delivers one batch: a JSON object {key: {"t", "level", "msg"}, ...}.
  // Called outside the uploader's lock, from the executor's thread; must not
  // throw (a throw counts as a failed send).
  using Send = std::function<void(json::Value batch, Done done)>;

  // `delayMs`: wait before a flush (a negative value counts as 0); `batch`:
  // most lines per send (at least 1); `now`: wall time in milliseconds,
  // callable from any thread. Flushing is off until setEnabled(true).
  static std::shared_ptr<LogUploader> make(Executor& executor, int64_t delayMs, int batch,
                                           std::function<double()> now, Send send);

  // Queues one line; false when it was dropped (by the cleaning rules, as a
  // repeat within 5 s, or beyond 60 lines a minute).
  bool add(const std::string& line, const std::optional<std::string>& level) override;

  // On: schedules a flush (after the delay) when lines wait. Off: a send in
  // flight finishes, no new batch starts; the queue stays.
  void setEnabled(bool on);

  // The unsent lines, oldest first.
  std::vector<Line> waiting() const;

  // Sends at most one batch of the oldest lines, when enabled and no send is
  // in flight. Normally started by the uploader itself.
  void flush();

 private:
  struct Token {};

 public:
  LogUploader(Token, Executor& executor, int64_t delayMs, int batch, std::function<double()> now, Send send);

 private:
  void schedule(Duration wait);
  void finish(std::vector<Line> taken, bool ok);
  void trimLocked();

  Executor& executor_;
  const Duration delay_;
  const size_t batch_;
  const std::function<double()> now_;
  const Send send_;

  mutable std::mutex lock_;
  std::deque<Line> queue_;
  std::map<std::string, double> recent_;
  std::deque<double> stamps_;
  int64_t count_ = 0;
  bool enabled_ = false;
  bool scheduled_ = false;
  bool busy_ = false;
  std::mt19937_64 random_;
};

}  // namespace tessaly

#include "TessalyCore/Host/LogUploader.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "TessalyCore/Support/LogPolicy.h"

namespace tessaly {

namespace {
constexpr double minuteMs = 60000;
constexpr size_t maxRecent = 200;  // remembered messages for the repeat rule
constexpr int failureSlowdown = 5;
}  // namespace

std::shared_ptr<LogUploader> LogUploader::make(Executor& executor, int64_t delayMs, int batch,
                                               std::function<double()> now, Send send) {
  return std::make_shared<LogUploader>(Token{}, executor, delayMs, batch, std::move(now), std::move(send));
}

LogUploader::LogUploader(Token, Executor& executor, int64_t delayMs, int batch, std::function<double()> now,
                         Send send)
    : executor_(executor),
      delay_(std::chrono::milliseconds(std::max<int64_t>(delayMs, 0))),
      batch_(static_cast<size_t>(std::max(batch, 1))),
      now_(std::move(now)),
      send_(std::move(send)),
      random_(std::random_device{}()) {}

bool LogUploader::add(const std::string& line, const std::optional<std::string>& level) {
  auto prepared = LogPolicy::prepare(line, level);
  if (!prepared) return false;
  const double now = now_();
  if (!std::isfinite(now)) return false;  // no key or batch can carry it
  {
    std::lock_guard guard(lock_);
    if (auto it = recent_.find(prepared->message); it != recent_.end() && now - it->second < LogPolicy::repeatMs) {
      return false;
    }
    std::erase_if(stamps_, [&](double t) { return now - t >= minuteMs; });
    if (stamps_.size() >= static_cast<size_t>(LogPolicy::perMinute)) return false;

    recent_[prepared->message] = now;
    stamps_.push_back(now);
    if (recent_.size() > maxRecent) {
      auto oldest = recent_.begin();
      for (auto it = recent_.begin(); it != recent_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      recent_.erase(oldest);
    }

    std::string key = LogPolicy::lineKey(now, count_, [this] { return random_(); });
    queue_.push_back(Line{std::move(key), now, std::move(prepared->level), std::move(prepared->message)});
    ++count_;
    trimLocked();
  }
  schedule(delay_);
  return true;
}

void LogUploader::setEnabled(bool on) {
  {
    std::lock_guard guard(lock_);
    enabled_ = on;
  }
  if (on) schedule(delay_);
}

std::vector<LogUploader::Line> LogUploader::waiting() const {
  std::lock_guard guard(lock_);
  return {queue_.begin(), queue_.end()};
}

void LogUploader::trimLocked() {
  while (queue_.size() > static_cast<size_t>(LogPolicy::maxQueue)) queue_.pop_front();
}

void LogUploader::schedule(Duration wait) {
  {
    std::lock_guard guard(lock_);
    if (!enabled_ || scheduled_ || queue_.empty()) return;
    scheduled_ = true;
  }
  std::weak_ptr<LogUploader> weak = weak_from_this();
  executor_.postAfter(wait, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      self->scheduled_ = false;
    }
    self->flush();
  });
}

void LogUploader::flush() {
  std::vector<Line> taken;
  {
    std::lock_guard guard(lock_);
    if (!enabled_ || busy_ || queue_.empty()) return;
    busy_ = true;
    const size_t n = std::min(batch_, queue_.size());
    taken.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  json::Value batch = json::Value::object();
  for (const auto& line : taken) batch[line.key] = json::toValue(Entry{line.t, line.level, line.msg});

  std::weak_ptr<LogUploader> weak = weak_from_this();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto lines = std::make_shared<std::vector<Line>>(std::move(taken));
  Done done = [weak, answered, lines](bool ok) {
    if (answered->exchange(true)) return;
    if (auto self = weak.lock()) self->finish(std::move(*lines), ok);
  };
  try {
    send_(std::move(batch), done);
  } catch (...) {
    done(false);
  }
}

void LogUploader::finish(std::vector<Line> taken, bool ok) {
  bool more;
  {
    std::lock_guard guard(lock_);
    busy_ = false;
    if (!ok) queue_.insert(queue_.begin(), taken.begin(), taken.end());
    trimLocked();
    more = !queue_.empty();
  }
  if (more) schedule(ok ? delay_ : delay_ * failureSlowdown);
}

}  // namespace tessaly

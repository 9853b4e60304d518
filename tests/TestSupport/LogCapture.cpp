#include "TestSupport/LogCapture.h"

namespace tessaly::test {

class LogCapture::Receiver final : public LogLineReceiver {
 public:
  explicit Receiver(std::shared_ptr<LogLineReceiver> next) : next_(std::move(next)) {}
  bool add(const std::string& line, const std::optional<std::string>& level) override {
    {
      std::lock_guard lock(mutex);
      entries.push_back({line, level.value_or("")});
    }
    if (next_) next_->add(line, level);
    return true;
  }
  mutable std::mutex mutex;
  std::vector<Entry> entries;

 private:
  std::shared_ptr<LogLineReceiver> next_;
};

LogCapture::LogCapture() : previous_(Log::uploader()) {
  receiver_ = std::make_shared<Receiver>(previous_);
  Log::setUploader(receiver_);
}

LogCapture::~LogCapture() { Log::setUploader(previous_); }

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(receiver_->mutex);
  return receiver_->entries;
}

bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& e : entries()) {
    if (e.line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessaly::test

#include "TestSupport/TestScreenLocker.h"

#include <systemd/sd-bus.h>

namespace tessaly::test {

TestScreenLocker::TestScreenLocker(const std::string& busAddress, const std::string& sessionPath)
    : sessionPath_(sessionPath) {
  if (sd_bus_new(&bus_) < 0) return;
  if (sd_bus_set_address(bus_, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    return;
  }
  const std::string rule = "type='signal',interface='org.freedesktop.login1.Session',member='Lock',path='" +
                           sessionPath + "'";
  // Synchronous: the bus has the match once this returns.
  auto handler = [](sd_bus_message*, void* self, sd_bus_error*) -> int {
    static_cast<TestScreenLocker*>(self)->onLock();
    return 0;
  };
  if (sd_bus_add_match(bus_, &slot_, rule.c_str(), handler, this) < 0) slot_ = nullptr;
  thread_ = std::thread([this] { run(); });
}

TestScreenLocker::~TestScreenLocker() {
  {
    std::lock_guard l(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (slot_) sd_bus_slot_unref(slot_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void TestScreenLocker::run() {
  for (;;) {
    {
      std::lock_guard l(mutex_);
      if (stop_) return;
    }
    const int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    sd_bus_wait(bus_, 50000);  // µs: the stop flag is looked at this often
  }
}

void TestScreenLocker::onLock() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_call_method(bus_, "org.freedesktop.login1", sessionPath_.c_str(),
                                   "org.freedesktop.login1.Session", "SetLockedHint", &error, nullptr, "b", 1);
  sd_bus_error_free(&error);
  if (r >= 0) {
    std::lock_guard l(mutex_);
    ++locks_;
    changed_.notify_all();
  }
}

bool TestScreenLocker::waitForLocks(int count, std::chrono::milliseconds timeout) {
  std::unique_lock l(mutex_);
  return changed_.wait_for(l, timeout, [&] { return locks_ >= count; });
}

}  // namespace tessaly::test

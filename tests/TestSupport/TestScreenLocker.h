#pragma once
// A stand-in for the desktop's screen locker on a test's private bus: it
// listens for logind's Lock signal of one session and, as a locker does once
// the screen is locked, sets that session's LockedHint. Its own thread
// serves the bus.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

struct sd_bus;
struct sd_bus_slot;

namespace tessaly::test {

class TestScreenLocker {
 public:
  // Listens from the moment the constructor returns.
  TestScreenLocker(const std::string& busAddress, const std::string& sessionPath);
  ~TestScreenLocker();
  TestScreenLocker(const TestScreenLocker&) = delete;
  TestScreenLocker& operator=(const TestScreenLocker&) = delete;

  bool listening() const { return slot_ != nullptr; }
  // Waits until `count` locks were carried out; false after `timeout`.
  bool waitForLocks(int count, std::chrono::milliseconds timeout);

 private:
  // The session's Lock signal came (on the bus thread).
  void onLock();
  void run();

  std::string sessionPath_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  int locks_ = 0;
};

}  // namespace tessaly::test

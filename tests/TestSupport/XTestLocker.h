#pragma once
// A screen locker for tests on a private X server: a window over the whole
// screen that grabs the keyboard, reads what is typed (each key's keysym as
// the character it stands for) and, when Return follows the right
// password, calls `unlock`. It runs on a thread of its own.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::test {

class XTestLocker {
 public:
  XTestLocker(const std::string& display, std::string password, std::function<void()> unlock);
  ~XTestLocker();
  XTestLocker(const XTestLocker&) = delete;
  XTestLocker& operator=(const XTestLocker&) = delete;

  // Whether the window is up and holds the keyboard.
  bool ok() const { return grabbed_; }
  // Waits (up to `timeout`) until `count` Returns have been read; answers
  // the texts typed before each of them, as UTF-8.
  std::vector<std::string> waitForReturns(size_t count, std::chrono::milliseconds timeout);

 private:
  void run();

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  bool grabbed_ = false;
  int wake_[2] = {-1, -1};
  std::u32string password_;
  std::function<void()> unlock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> entered_;
  std::thread thread_;
};

}  // namespace tessaly::test

#pragma once
// A private X server for one test: tests that paint, capture or inject get a
// display nobody else draws on, so they can run in parallel.

#include <string>
#include <sys/types.h>

namespace tessaly::test {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of `width` x `height`. With `twoMonitors`,
  // the screen is split into two RandR monitors, LEFT (primary) and RIGHT,
  // each half as wide.
  XvfbServer(int width = 1920, int height = 1080, bool twoMonitors = false);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", or empty when the server could not be started.
  const std::string& display() const { return display_; }
  // Why the server is not there (for GTEST_SKIP).
  const std::string& error() const { return error_; }
  // The server's process (for benchmarks that measure its CPU time).
  pid_t pid() const { return pid_; }
  // Splits the screen into `count` RandR monitors of equal width side by
  // side: LEFT (primary), MIDDLE1…, RIGHT. False when xrandr failed.
  bool splitIntoMonitors(int count);

 private:
  int width_;
  int height_;
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace tessaly::test

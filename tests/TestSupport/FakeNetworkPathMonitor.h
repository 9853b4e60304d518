#pragma once
// A path monitor the test drives: it remembers the update function the probe
// gave it and reports whatever path the test hands to report().

#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "TessalyCore/Platform/NetworkPathMonitor.h"

namespace tessaly::test {

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  // Shared with the test, since the probe owns the monitor itself.
  struct Control {
    int starts = 0;
    std::function<void(NetworkPath)> update;
    // Reports a path as the monitor's own thread would.
    void report(const NetworkPath& path) {
      ASSERT_TRUE(update) << "the monitor was not started";
      update(path);
    }
  };

  explicit FakeNetworkPathMonitor(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  void start(std::function<void(NetworkPath)> update) override {
    ++control_->starts;
    control_->update = std::move(update);
  }

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace tessaly::test

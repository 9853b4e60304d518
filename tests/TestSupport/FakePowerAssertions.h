#pragma once
// Power assertions in memory: records what was created, released and
// declared, refuses creation while `refuse` is set, and counts display
// sleeps, answering `sleeps`, and restores of the display's power
// management (thread-safe: the host asks on its global queue).

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "TessalyCore/Platform/PowerAssertions.h"

namespace tessaly::test {

class FakePowerAssertions final : public PowerAssertions {
 public:
  struct Created {
    Id id;
    Kind kind;
    std::string name;
  };

  std::optional<Id> create(Kind kind, const std::string& name) override {
    ++attempts;
    if (refuse) return std::nullopt;
    created.push_back({next, kind, name});
    return next++;
  }
  void release(Id id) override { released.push_back(id); }
  void declareUserActivity(const std::string& name) override { activity.push_back(name); }
  bool sleepDisplays() override {
    ++sleepRequests;
    return sleeps.load();
  }
  void restoreDisplayPower() override { ++restores; }

  bool refuse = false;
  int attempts = 0;
  std::vector<Created> created;
  std::vector<Id> released;
  std::vector<std::string> activity;
  std::atomic<bool> sleeps{true};
  std::atomic<int> sleepRequests{0};
  std::atomic<int> restores{0};

 private:
  Id next = 7;
};

}  // namespace tessaly::test

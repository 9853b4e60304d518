#pragma once
// A display server's DPMS in memory, as X keeps it: a forced level holds
// only while DPMS is enabled, and disabling it brings the displays back on.
// The server records each change; FakeDpms is one connection to it, and
// openOn() opens them as DisplaySleep does. (Xvfb has no DPMS.) One thread
// at a time.

#include <memory>
#include <string>
#include <vector>

#include "TessalyLinux/DisplaySleep.h"
#include "TessalyLinux/DpmsControl.h"

namespace tessaly::test {

struct DpmsServer {
  using Level = DpmsControl::Level;
  bool reachable = true;
  bool capable = true;
  bool enabled = false;  // as after `xset -dpms`
  Level level = Level::on;
  int connections = 0;
  std::vector<std::string> changes;
};

class FakeDpms final : public DpmsControl {
 public:
  explicit FakeDpms(DpmsServer& server) : server_(server) {}
  std::optional<State> state() override {
    if (!server_.capable) return std::nullopt;
    return State{server_.enabled, server_.level};
  }
  void setEnabled(bool enabled) override {
    server_.changes.push_back(enabled ? "enable" : "disable");
    server_.enabled = enabled;
    if (!enabled) server_.level = Level::on;
  }
  void forceLevel(Level level) override {
    server_.changes.push_back(level == Level::off ? "force off" : "force other");
    if (server_.enabled) server_.level = level;
  }

  // Connections to `server`, none while it is unreachable.
  static DisplaySleep::Open openOn(DpmsServer& server) {
    return [&server]() -> std::unique_ptr<DpmsControl> {
      if (!server.reachable) return nullptr;
      ++server.connections;
      return std::make_unique<FakeDpms>(server);
    };
  }

 private:
  DpmsServer& server_;
};

}  // namespace tessaly::test

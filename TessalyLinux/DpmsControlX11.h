#pragma once
// DPMS of an X server, over a connection of its own opened for the object's
// life. Internal to the Linux backends.

#include <memory>
#include <optional>
#include <string>

#include "TessalyLinux/DpmsControl.h"

namespace tessaly {

namespace x11 {
class Connection;
}

class DpmsControlX11 final : public DpmsControl {
 public:
  // Nothing when the display cannot be reached (nothing: $DISPLAY).
  static std::unique_ptr<DpmsControlX11> open(const std::optional<std::string>& displayName);
  ~DpmsControlX11() override;

  std::optional<State> state() override;
  void setEnabled(bool enabled) override;
  void forceLevel(Level level) override;

 private:
  explicit DpmsControlX11(std::unique_ptr<x11::Connection> connection);
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace tessaly

#pragma once
// What the readiness checklist for unattended access is made from. Unknown
// facts are empty.

#include <optional>

#include "TessalyCore/Host/LoginItem.h"

namespace tessaly {

struct ReadinessFacts {
  LoginItem::State startAtLogin = LoginItem::State::unavailable;
  bool keepAwake = false;        // the host keeps the computer from idle sleep
  bool screenRecording = false;  // the screen can be captured
  bool accessibility = false;    // input can be injected
  bool internetRoute = false;    // a Firebase channel or an internet relay is connected
  std::optional<bool> fileVault;           // the start-up disk is encrypted
  std::optional<bool> automaticLogin;      // a user is logged in automatically after a restart
  std::optional<bool> screenLocksQuickly;  // the screen locks soon after the screen saver starts
  bool operator==(const ReadinessFacts&) const = default;
};

}  // namespace tessaly

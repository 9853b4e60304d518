#pragma once
// What the support window's buttons can ask of the application. A fresh set
// does nothing; the application replaces it once, during launch.

#include <functional>
#include <string>

namespace tessaly::support {

struct SupportActions {
  std::function<void()> allowScreen = [] {};
  std::function<void()> allowAccessibility = [] {};
  std::function<void()> reopen = [] {};
  std::function<void()> newPassword = [] {};
  std::function<void(bool)> answer = [](bool) {};
  std::function<void()> stop = [] {};
  std::function<void(const std::string&)> copy = [](const std::string&) {};
  std::function<void()> diagnostics = [] {};
};

}  // namespace tessaly::support

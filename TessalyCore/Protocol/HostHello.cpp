#include "TessalyCore/Protocol/HostHello.h"

#include <utility>

namespace tessaly {

HostHello::HostHello(std::vector<std::string> caps, std::vector<DisplayInfo> displays, uint32_t display, bool locked,
                     std::optional<std::string> role, std::optional<bool> control)
    : caps(std::move(caps)),
      displays(std::move(displays)),
      display(display),
      locked(locked),
      role(std::move(role)),
      control(control) {}

std::vector<std::string> HostHello::capabilities(const Facts& facts) {
  std::vector<std::string> caps{"video"};
  if (facts.watcher) {
    if (facts.accessibilityTrusted) caps.insert(caps.end(), {"mouse", "keyboard"});
    caps.emplace_back("pointer");
    return caps;
  }
  if (facts.accessibilityTrusted) {
    caps.insert(caps.end(), {"mouse", "keyboard"});
    if (!facts.guest) caps.emplace_back("blackscreen");
  }
  if (facts.guest) {
    caps.emplace_back("chat");
    if (facts.systemAudio) caps.emplace_back("audio");
    caps.emplace_back("draw");
  } else {
    caps.insert(caps.end(), {"clipboard", "chat", "files", "filemanage"});
    if (facts.systemAudio) caps.emplace_back("audio");
    caps.emplace_back("draw");
    if (facts.printerListed) caps.emplace_back("print");
    if (facts.unlockAllowed && facts.accessibilityTrusted) caps.emplace_back("unlock");
    caps.emplace_back("power");
  }
  if (facts.displayCount > 1) caps.emplace_back("displays");
  if (facts.extraScreenTracks > 0) caps.emplace_back("multiscreen");
  caps.insert(caps.end(), {"pointer", "quality", "stats"});
  return caps;
}

}  // namespace tessaly

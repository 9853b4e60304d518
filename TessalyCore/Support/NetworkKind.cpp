#include "TessalyCore/Support/NetworkKind.h"

#include <algorithm>

namespace tessaly {

bool NetworkKind::isTunnel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::any_of(tunnelPrefixes.begin(), tunnelPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

std::vector<std::string> NetworkKind::upInterfaceNames(const std::vector<Address>& addresses) {
  std::vector<std::string> names;
  for (const auto& a : addresses) {
    if (!a.up || !a.running || a.loopback || !a.ipv4) continue;
    if (std::find(names.begin(), names.end(), a.name) == names.end()) names.push_back(a.name);
  }
  return names;
}

std::string NetworkKind::line(const std::set<Interface>& used, const std::set<Interface>& available,
                              const std::vector<std::string>& upNames) {
  const bool tunnel = std::any_of(upNames.begin(), upNames.end(), [](const std::string& n) { return isTunnel(n); });
  std::string kind;
  if (used.contains(Interface::wifi)) {
    kind = "Wi-Fi";
  } else if (used.contains(Interface::wired)) {
    kind = "Ethernet";
  } else if (!tunnel) {
    return "network: unknown";
  } else if (available.contains(Interface::wired)) {
    kind = "Ethernet";
  } else if (available.contains(Interface::wifi)) {
    kind = "Wi-Fi";
  } else {
    return "network: unknown";
  }
  return "network: " + kind + (tunnel ? ", VPN active" : "");
}

}  // namespace tessaly

#pragma once
// What kind of network the host is on, as one diagnostics line:
// "network: Wi-Fi", "network: Ethernet" or "network: unknown", with
// ", VPN active" added when a tunnel interface is up. Pure rules only; the
// readings come from the NetworkPathMonitor seam (Platform/NetworkPathMonitor.h).

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly {

struct NetworkKind {
  enum class Interface { wifi, wired, cellular, loopback, other };

  // One address of one interface, as the system lists them (an interface
  // with several addresses appears several times).
  struct Address {
    std::string name;
    bool up = false;
    bool running = false;
    bool loopback = false;
    bool ipv4 = false;
    bool operator==(const Address&) const = default;
  };

  static constexpr std::array<std::string_view, 6> tunnelPrefixes = {"utun", "ppp", "ipsec", "tap", "tun", "wg"};

  // True when the lower-cased name starts with one of `tunnelPrefixes`.
  static bool isTunnel(std::string_view name);

  // Names of the interfaces that are up and running, not loopback, and carry
  // an IPv4 address; each once, in the order of first appearance.
  static std::vector<std::string> upInterfaceNames(const std::vector<Address>& addresses);

  // The line for the kinds the path uses, the kinds available and the names
  // of the interfaces that are up. Among the used kinds Wi-Fi wins; when
  // neither Wi-Fi nor wired is used but a tunnel is up, the available kinds
  // decide, wired first. "network: unknown" never carries the VPN words.
  static std::string line(const std::set<Interface>& used, const std::set<Interface>& available,
                          const std::vector<std::string>& upNames);
};

}  // namespace tessaly

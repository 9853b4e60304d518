#pragma once
// The network path on Linux: the default route from /proc/net/route (IPv4)
// or /proc/net/ipv6_route, each interface's kind from /sys/class/net/<name>
// (Wi-Fi when it has "wireless" or "phy80211", cellular for DEVTYPE=wwan,
// loopback and wired from the link type), addresses from getifaddrs, and a
// netlink socket that reports changes of links, addresses and routes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TessalyCore/Platform/NetworkPathMonitor.h"

namespace tessaly {

class NetworkPathMonitorNetlink final : public NetworkPathMonitor {
 public:
  using AddressSource = std::function<std::vector<NetworkKind::Address>()>;

  // `root` is where "proc" and "sys" are found ("/" for this machine; tests
  // use a fixture tree); `addresses` lists the interface addresses
  // (getifaddrs when empty).
  explicit NetworkPathMonitorNetlink(std::filesystem::path root = "/", AddressSource addresses = {});
  ~NetworkPathMonitorNetlink() override;

  void start(std::function<void(NetworkPath)> update) override;

  // One reading, as start() reports it.
  NetworkPath read() const;

  // The interface of the best default route (lowest metric; IPv4 before
  // IPv6) in the text of /proc/net/route and /proc/net/ipv6_route.
  static std::optional<std::string> defaultRouteInterface(std::string_view ipv4Routes, std::string_view ipv6Routes);
  // The kind of interface `name`, from its folder under /sys/class/net.
  static NetworkKind::Interface kindOf(const std::filesystem::path& sysClassNet, const std::string& name);
  // The machine's interface addresses (getifaddrs); empty when unreadable.
  static std::vector<NetworkKind::Address> systemAddresses();

 private:
  void run(std::function<void(NetworkPath)> update);

  std::filesystem::path root_;
  AddressSource addresses_;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace tessaly

#pragma once
// The seam between the network probe and the system's view of its network
// interfaces and routes. The Linux backend reads the kernel's routing table,
// /sys/class/net and the interface addresses, and watches netlink for changes
// (TessalyLinux/NetworkPathMonitorNetlink); tests feed paths by hand.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Support/NetworkKind.h"

namespace tessaly {

// One reading of the network.
struct NetworkPath {
  struct Link {
    std::string name;
    NetworkKind::Interface kind = NetworkKind::Interface::other;
    bool operator==(const Link&) const = default;
  };

  // Traffic can leave the machine: there is a default route.
  bool satisfied = false;
  // The kinds of the interface the default route goes through.
  std::set<NetworkKind::Interface> used;
  // Every interface that is up and running, with its kind.
  std::vector<Link> available;
  // Every interface address, in the system's order.
  std::vector<NetworkKind::Address> addresses;

  bool operator==(const NetworkPath&) const = default;
};

class NetworkPathMonitor {
 public:
  virtual ~NetworkPathMonitor() = default;
  // Starts watching (called once). `update` receives the current path soon
  // after, and a new path after every change of links, addresses or routes.
  // It is called from the monitor's own thread, never from inside start(),
  // and never after the monitor is destroyed.
  virtual void start(std::function<void(NetworkPath)> update) = 0;
};

}  // namespace tessaly

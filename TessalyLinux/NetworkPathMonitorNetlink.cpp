#include "TessalyLinux/NetworkPathMonitorNetlink.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

namespace tessaly {

namespace {

constexpr unsigned routeUp = 0x0001;      // RTF_UP
constexpr unsigned routeReject = 0x0200;  // RTF_REJECT

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::vector<std::string>> rows(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (!row.empty()) out.push_back(std::move(row));
  }
  return out;
}

std::optional<unsigned long> hex(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  try {
    return std::stoul(text, nullptr, 16);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

NetworkPathMonitorNetlink::NetworkPathMonitorNetlink(std::filesystem::path root, AddressSource addresses)
    : root_(std::move(root)), addresses_(addresses ? std::move(addresses) : AddressSource(&systemAddresses)) {}

NetworkPathMonitorNetlink::~NetworkPathMonitorNetlink() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
}

void NetworkPathMonitorNetlink::start(std::function<void(NetworkPath)> update) {
  if (thread_.joinable()) return;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this, update = std::move(update)] { run(update); });
}

void NetworkPathMonitorNetlink::run(std::function<void(NetworkPath)> update) {
  // Subscribe first, so a change between the first reading and the
  // subscription is not missed.
  int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (sock >= 0) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(sock);
      sock = -1;
    }
  }
  update(read());
  if (sock < 0) {
    // No change notifications here: the first reading stays.
    pollfd stop{stopFd_, POLLIN, 0};
    while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {sock, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    // Drain the burst, then read once.
    while (recv(sock, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
    }
    update(read());
  }
  close(sock);
}

NetworkPath NetworkPathMonitorNetlink::read() const {
  NetworkPath path;
  path.addresses = addresses_();
  const auto sysClassNet = root_ / "sys/class/net";
  std::vector<std::string> seen;
  for (const auto& a : path.addresses) {
    if (!a.up || !a.running) continue;
    if (std::find(seen.begin(), seen.end(), a.name) != seen.end()) continue;
    seen.push_back(a.name);
    path.available.push_back({a.name, a.loopback ? NetworkKind::Interface::loopback : kindOf(sysClassNet, a.name)});
  }
  auto route = defaultRouteInterface(readFile(root_ / "proc/net/route"), readFile(root_ / "proc/net/ipv6_route"));
  if (route) {
    path.satisfied = true;
    path.used.insert(kindOf(sysClassNet, *route));
  }
  return path;
}

std::optional<std::string> NetworkPathMonitorNetlink::defaultRouteInterface(std::string_view ipv4Routes,
                                                                            std::string_view ipv6Routes) {
  std::optional<std::string> best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
  for (const auto& r : rows(ipv4Routes)) {
    if (r.size() < 8 || r[0] == "Iface") continue;
    auto dest = hex(r[1]), flags = hex(r[3]), mask = hex(r[7]);
    if (!dest || !flags || !mask || *dest != 0 || *mask != 0 || !(*flags & routeUp)) continue;
    unsigned long metric = std::strtoul(r[6].c_str(), nullptr, 10);
    if (!best || metric < bestMetric) {
      best = r[0];
      bestMetric = metric;
    }
  }
  if (best) return best;
  // dest destlen src srclen nexthop metric refcnt use flags iface
  for (const auto& r : rows(ipv6Routes)) {
    if (r.size() < 10) continue;
    auto len = hex(r[1]), metric = hex(r[5]), flags = hex(r[8]);
    if (!len || !metric || !flags || *len != 0 || r[0].find_first_not_of('0') != std::string::npos) continue;
    if (!(*flags & routeUp) || (*flags & routeReject) || r[9] == "lo") continue;
    if (!best || *metric < bestMetric) {
      best = r[9];
      bestMetric = *metric;
    }
  }
  return best;
}

NetworkKind::Interface NetworkPathMonitorNetlink::kindOf(const std::filesystem::path& sysClassNet,
                                                         const std::string& name) {
  using K = NetworkKind::Interface;
  // Tunnels are their own kind whatever link they emulate (a tap device
  // looks like Ethernet).
  if (name.empty() || name.find('/') != std::string::npos || NetworkKind::isTunnel(name)) return K::other;
  const auto dir = sysClassNet / name;
  std::error_code ec;
  const std::string uevent = readFile(dir / "uevent");
  auto devtype = [&](std::string_view value) {
    return uevent.find("DEVTYPE=" + std::string(value) + "\n") != std::string::npos;
  };
  if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec) ||
      devtype("wlan")) {
    return K::wifi;
  }
  if (devtype("wwan")) return K::cellular;
  const std::string type = readFile(dir / "type");
  int arp = -1;
  try {
    arp = type.empty() ? -1 : std::stoi(type);
  } catch (...) {
  }
  if (arp == ARPHRD_LOOPBACK) return K::loopback;
  if (arp == ARPHRD_ETHER) return K::wired;
  return K::other;
}

std::vector<NetworkKind::Address> NetworkPathMonitorNetlink::systemAddresses() {
  std::vector<NetworkKind::Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || !list) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_RUNNING) != 0,
                   (a->ifa_flags & IFF_LOOPBACK) != 0, a->ifa_addr && a->ifa_addr->sa_family == AF_INET});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tessaly

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "TessalyLinux/NetworkPathMonitorNetlink.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/WebRTC/NetworkProbe.h"

using namespace tessaly;
using namespace std::chrono_literals;
using K = NetworkKind::Interface;
namespace fs = std::filesystem;

namespace {

constexpr const char* routeHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string defaultRoute4(const std::string& iface, int metric = 0) {
  return iface + "\t00000000\t0102A8C0\t0003\t0\t0\t" + std::to_string(metric) + "\t00000000\t0\t0\t0\n";
}
std::string subnetRoute4(const std::string& iface) {
  return iface + "\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
}
std::string defaultRoute6(const std::string& iface, const char* flags = "00450003") {
  return "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
         "fe800000000000000000000000000001 00000400 00000001 00000000 " +
         std::string(flags) + " " + iface + "\n";
}

struct Link {
  Link(std::string name, int type = 1, bool wireless = false, std::string devtype = "")
      : name(std::move(name)), type(type), wireless(wireless), devtype(std::move(devtype)) {}
  std::string name;
  int type;
  bool wireless;
  std::string devtype;
};

// A fixture tree of /proc/net and /sys/class/net.
class FixtureRoot {
 public:
  FixtureRoot() {
    char pattern[] = "/tmp/tessaly-net.XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::create_directories(dir_ / "proc/net");
    fs::create_directories(dir_ / "sys/class/net");
  }
  ~FixtureRoot() { fs::remove_all(dir_); }
  void routes(const std::string& v4, const std::string& v6 = "") {
    write(dir_ / "proc/net/route", routeHeader + v4);
    write(dir_ / "proc/net/ipv6_route", v6);
  }
  void link(const Link& l) {
    auto d = dir_ / "sys/class/net" / l.name;
    fs::create_directories(d);
    write(d / "type", std::to_string(l.type) + "\n");
    write(d / "uevent", (l.devtype.empty() ? "" : "DEVTYPE=" + l.devtype + "\n") + "INTERFACE=" + l.name + "\n");
    if (l.wireless) fs::create_directories(d / "wireless");
  }
  const fs::path& path() const { return dir_; }

 private:
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path dir_;
};

NetworkKind::Address addr(const std::string& name, bool ipv4 = true, bool running = true) {
  return {name, true, running, name == "lo", ipv4};
}

struct MachineCase {
  const char* name;
  std::vector<Link> links;
  std::string routes4;
  std::string routes6;
  std::vector<NetworkKind::Address> addresses;
  std::string line;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class NetworkPathFixtures : public testing::TestWithParam<MachineCase> {};

TEST_P(NetworkPathFixtures, ReadsTheKindOfTheMachine) {
  const auto& c = GetParam();
  FixtureRoot root;
  root.link(Link("lo", 772));
  for (const auto& l : c.links) root.link(l);
  root.routes(c.routes4, c.routes6);
  auto addresses = c.addresses;
  addresses.insert(addresses.begin(), addr("lo"));
  NetworkPathMonitorNetlink monitor(root.path(), [&] { return addresses; });
  EXPECT_EQ(NetworkProbe::text(monitor.read()), c.line);
}

const Link eth0{"eth0", 1};
const Link wlan0{"wlan0", 1, true, "wlan"};

INSTANTIATE_TEST_SUITE_P(
    Linux, NetworkPathFixtures,
    testing::Values(
        MachineCase{"wifi", {eth0, wlan0}, defaultRoute4("wlan0") + subnetRoute4("wlan0"), "",
                    {addr("wlan0"), addr("eth0", false, false)}, "network: Wi-Fi"},
        MachineCase{"wifi_by_phy_only", {{"wlp2s0", 1, false, "wlan"}}, defaultRoute4("wlp2s0"), "",
                    {addr("wlp2s0")}, "network: Wi-Fi"},
        MachineCase{"ethernet", {{"enp3s0", 1}}, subnetRoute4("enp3s0") + defaultRoute4("enp3s0"), "",
                    {addr("enp3s0")}, "network: Ethernet"},
        MachineCase{"lowest_metric_wins", {eth0, wlan0}, defaultRoute4("wlan0", 600) + defaultRoute4("eth0", 100), "",
                    {addr("eth0"), addr("wlan0")}, "network: Ethernet"},
        MachineCase{"ipv6_only", {eth0}, "", defaultRoute6("eth0"), {addr("eth0", false)}, "network: Ethernet"},
        MachineCase{"no_default_route", {eth0}, subnetRoute4("eth0"), "", {addr("eth0")}, "network: unknown"},
        MachineCase{"rejecting_ipv6_default_is_no_route", {eth0}, "", defaultRoute6("lo", "00200200"),
                    {addr("eth0", false)}, "network: unknown"},
        MachineCase{"cellular", {{"wwan0", 519, false, "wwan"}}, defaultRoute4("wwan0"), "", {addr("wwan0")},
                    "network: unknown"},
        MachineCase{"wireguard_over_ethernet", {eth0, {"wg0", 65534}}, defaultRoute4("wg0") + subnetRoute4("eth0"),
                    "", {addr("eth0"), addr("wg0")}, "network: Ethernet, VPN active"},
        MachineCase{"tun_beside_wifi_route", {wlan0, {"tun0", 65534}}, defaultRoute4("wlan0"), "",
                    {addr("wlan0"), addr("tun0")}, "network: Wi-Fi, VPN active"},
        MachineCase{"tap_looks_like_ethernet_but_is_a_tunnel", {wlan0, {"tap0", 1}}, defaultRoute4("tap0"), "",
                    {addr("wlan0"), addr("tap0")}, "network: Wi-Fi, VPN active"},
        MachineCase{"tunnel_route_without_ipv4", {wlan0, {"ppp0", 512}}, "", defaultRoute6("ppp0"),
                    {addr("wlan0"), addr("ppp0", false)}, "network: Wi-Fi, VPN active"},
        MachineCase{"tunnel_down_is_no_vpn", {eth0, {"wg0", 65534}}, defaultRoute4("eth0"), "",
                    {addr("eth0"), addr("wg0", true, false)}, "network: Ethernet"}),
    [](const testing::TestParamInfo<MachineCase>& info) { return std::string(info.param.name); });

TEST(NetworkPathMonitorNetlink, DefaultRouteParsing) {
  EXPECT_EQ(NetworkPathMonitorNetlink::defaultRouteInterface(routeHeader + defaultRoute4("eth0"), ""), "eth0");
  EXPECT_EQ(NetworkPathMonitorNetlink::defaultRouteInterface(routeHeader + subnetRoute4("eth0"), ""), std::nullopt);
  // A default route that is not up does not count.
  EXPECT_EQ(NetworkPathMonitorNetlink::defaultRouteInterface(
                std::string(routeHeader) + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""),
            std::nullopt);
  EXPECT_EQ(NetworkPathMonitorNetlink::defaultRouteInterface("", defaultRoute6("wlan0")), "wlan0");
  EXPECT_EQ(NetworkPathMonitorNetlink::defaultRouteInterface(routeHeader + defaultRoute4("eth0"), defaultRoute6("wlan0")),
            "eth0");
  EXPECT_EQ(NetworkPathMonitorNetlink::defaultRouteInterface("garbage\n\n", "x y z\n"), std::nullopt);
}

TEST(NetworkPathMonitorNetlink, KindOfAnInterfaceNobodyKnowsIsOther) {
  FixtureRoot root;
  EXPECT_EQ(NetworkPathMonitorNetlink::kindOf(root.path() / "sys/class/net", "nothing0"), K::other);
  EXPECT_EQ(NetworkPathMonitorNetlink::kindOf(root.path() / "sys/class/net", "../../etc"), K::other);
}

// What the kernel of this machine says, read independently of the monitor.
std::optional<std::string> thisMachinesDefaultInterface() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    f >> iface >> dest >> gw >> flags;
    if (dest == "00000000" && (std::stoul(flags, nullptr, 16) & 1)) return iface;
  }
  return std::nullopt;
}

TEST(NetworkPathMonitorNetlink, ReportsThisMachine) {
  // The monitor's first report of this machine.
  std::promise<NetworkPath> first;
  std::atomic<bool> reported{false};
  NetworkPathMonitorNetlink monitor;
  monitor.start([&](NetworkPath path) {
    if (!reported.exchange(true)) first.set_value(std::move(path));
  });
  auto future = first.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  const std::string line = NetworkProbe::text(future.get());
  std::cout << "this machine: " << line << "\n";
  EXPECT_TRUE(std::regex_match(line, std::regex("network: (unknown|(Wi-Fi|Ethernet)(, VPN active)?)"))) << line;

  auto iface = thisMachinesDefaultInterface();
  if (!iface) GTEST_SKIP() << "this machine has no IPv4 default route";
  const fs::path sys = fs::path("/sys/class/net") / *iface;
  std::ifstream typeFile(sys / "type");
  int type = 0;
  typeFile >> type;
  if (NetworkKind::isTunnel(*iface) || type != 1) GTEST_SKIP() << "default route through " << *iface;
  const bool wireless = fs::exists(sys / "wireless") || fs::exists(sys / "phy80211");
  EXPECT_TRUE(line.starts_with(wireless ? "network: Wi-Fi" : "network: Ethernet")) << *iface << ": " << line;
}

TEST(NetworkPathMonitorNetlink, TheProbeDescribesThisMachine) {
  AsioDispatcher d(2);
  auto probe = NetworkProbe::make(d, std::make_unique<NetworkPathMonitorNetlink>());
  std::promise<std::string> answer;
  probe->describe([&](std::string line) { answer.set_value(std::move(line)); });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(future.get().starts_with("network: "));
  probe.reset();
  d.shutdown();
}

}  // namespace

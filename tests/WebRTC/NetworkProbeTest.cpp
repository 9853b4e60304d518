#include <gtest/gtest.h>

#include "TessalyCore/Support/NetworkKind.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/WebRTC/NetworkProbe.h"
#include "TestSupport/FakeNetworkPathMonitor.h"

using namespace tessaly;
using namespace std::chrono_literals;
using K = NetworkKind::Interface;

namespace {

NetworkKind::Address up(const std::string& name, bool ipv4 = true) { return {name, true, true, false, ipv4}; }

TEST(NetworkKind, Lines) {
  struct Case {
    std::set<K> used;
    std::set<K> available;
    std::vector<std::string> names;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{K::wifi}, {K::wifi}, {"wlan0"}, "network: Wi-Fi"},
      {{K::wifi}, {K::wifi}, {"wlan0", "utun3"}, "network: Wi-Fi, VPN active"},
      {{K::wired}, {K::wired}, {"eth0"}, "network: Ethernet"},
      {{K::wifi, K::wired}, {K::wifi, K::wired}, {}, "network: Wi-Fi"},  // among used kinds Wi-Fi first
      {{K::other}, {K::wired, K::wifi}, {"utun4"}, "network: Ethernet, VPN active"},  // among available wired first
      {{K::other}, {K::wifi}, {"wg0"}, "network: Wi-Fi, VPN active"},
      {{K::other}, {K::wifi}, {}, "network: unknown"},
      {{K::cellular}, {K::cellular}, {"wwan0"}, "network: unknown"},
      {{K::other}, {K::other, K::cellular}, {"tun0"}, "network: unknown"},  // never with the VPN words
      {{}, {}, {}, "network: unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkKind::line(c.used, c.available, c.names), c.line);
}

TEST(NetworkKind, TunnelNames) {
  for (const char* name : {"UTUN0", "PPP0", "tun", "tunnel-anything", "tap1", "wg0", "ipsec0", "utun"}) {
    EXPECT_TRUE(NetworkKind::isTunnel(name)) << name;
  }
  for (const char* name : {"en0", "eth0", "wlan0", "", "vethtun0", "lo"}) EXPECT_FALSE(NetworkKind::isTunnel(name)) << name;
}

TEST(NetworkKind, UpInterfaceNames) {
  const std::vector<NetworkKind::Address> addresses = {
      {"lo", true, true, true, true},        // loopback
      up("eth0"),
      up("eth0"),                           // a second address
      {"eth1", true, false, false, true},   // up, not running
      {"eth2", false, true, false, true},   // down
      up("wlan0", false),                   // IPv6 only
      up("utun3"),
  };
  EXPECT_EQ(NetworkKind::upInterfaceNames(addresses), (std::vector<std::string>{"eth0", "utun3"}));
  EXPECT_TRUE(NetworkKind::upInterfaceNames({}).empty());
}

// Paths as the monitor reports them, and the line each gives.
struct PathCase {
  const char* name;
  NetworkPath path;
  std::string line;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class NetworkProbeText : public testing::TestWithParam<PathCase> {};

TEST_P(NetworkProbeText, DescribesThePath) { EXPECT_EQ(NetworkProbe::text(GetParam().path), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Fixtures, NetworkProbeText,
    testing::Values(
        PathCase{"wifi", {true, {K::wifi}, {{"wlan0", K::wifi}}, {up("wlan0")}}, "network: Wi-Fi"},
        PathCase{"wifi_with_tunnel",
                 {true, {K::wifi}, {{"wlan0", K::wifi}, {"utun3", K::other}}, {up("wlan0"), up("utun3")}},
                 "network: Wi-Fi, VPN active"},
        PathCase{"ethernet", {true, {K::wired}, {{"eth0", K::wired}}, {up("eth0")}}, "network: Ethernet"},
        PathCase{"vpn_over_ethernet",
                 {true, {K::other}, {{"eth0", K::wired}, {"wlan0", K::wifi}, {"utun4", K::other}},
                  {up("eth0"), up("wlan0"), up("utun4")}},
                 "network: Ethernet, VPN active"},
        // A tunnel with no IPv4 address still counts when the path goes through it.
        PathCase{"vpn_over_wifi_without_ipv4",
                 {true, {K::other}, {{"wlan0", K::wifi}, {"wg0", K::other}}, {up("wlan0"), up("wg0", false)}},
                 "network: Wi-Fi, VPN active"},
        PathCase{"cellular", {true, {K::cellular}, {{"wwan0", K::cellular}}, {up("wwan0")}}, "network: unknown"},
        PathCase{"tunnel_without_physical_link",
                 {true, {K::other}, {{"tun0", K::other}}, {up("tun0")}}, "network: unknown"},
        PathCase{"no_route", {false, {}, {{"eth0", K::wired}, {"tun0", K::other}}, {up("eth0"), up("tun0")}},
                 "network: unknown"}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(NetworkProbeText, NoPathIsUnknown) { EXPECT_EQ(NetworkProbe::text(std::nullopt), "network: unknown"); }

class NetworkProbeTest : public testing::Test {
 protected:
  VirtualDispatcher d;
  std::shared_ptr<test::FakeNetworkPathMonitor::Control> monitor =
      std::make_shared<test::FakeNetworkPathMonitor::Control>();
  std::shared_ptr<NetworkProbe> probe =
      NetworkProbe::make(d, std::make_unique<test::FakeNetworkPathMonitor>(monitor));
  std::vector<std::string> answers;
  std::function<void(std::string)> record() {
    return [this](std::string line) { answers.push_back(std::move(line)); };
  }
  const NetworkPath wifi{true, {K::wifi}, {{"wlan0", K::wifi}}, {up("wlan0")}};
  const NetworkPath wired{true, {K::wired}, {{"eth0", K::wired}}, {up("eth0")}};
};

TEST_F(NetworkProbeTest, WithoutAnyPathTheAnswerComesAfterOneSecond) {
  probe->describe(record());
  d.advance(999ms);
  EXPECT_TRUE(answers.empty());
  d.advance(1ms);
  EXPECT_EQ(answers, (std::vector<std::string>{"network: unknown"}));
  d.advance(1h);
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(NetworkProbeTest, WaitersAreAnsweredOnceByTheFirstPath) {
  probe->describe(record());
  d.advance(300ms);
  probe->describe(record());
  d.runUntilIdle();
  monitor->report(wifi);
  d.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<std::string>{"network: Wi-Fi", "network: Wi-Fi"}));
  d.advance(5s);  // the pending one-second steps find nobody waiting
  EXPECT_EQ(answers.size(), 2u);
}

TEST_F(NetworkProbeTest, AKnownPathAnswersAtOnceAndFollowsChanges) {
  probe->warm();
  d.runUntilIdle();
  monitor->report(wifi);
  probe->describe(record());
  d.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<std::string>{"network: Wi-Fi"}));
  monitor->report(wired);
  probe->describe(record());
  d.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<std::string>{"network: Wi-Fi", "network: Ethernet"}));
}

TEST_F(NetworkProbeTest, TheMonitorStartsOnceOnItsQueue) {
  EXPECT_EQ(monitor->starts, 0);  // nothing happens before warm or describe
  probe->warm();
  probe->warm();
  probe->describe(record());
  EXPECT_EQ(monitor->starts, 0);  // callers only enqueue
  d.runUntilIdle();
  EXPECT_EQ(monitor->starts, 1);
}

TEST_F(NetworkProbeTest, ReportsAfterTheProbeIsGoneAreDropped) {
  probe->warm();
  d.runUntilIdle();
  probe.reset();
  monitor->report(wifi);
  // The probe's queue went with it: the report reaches no queue at all.
  EXPECT_EQ(d.pending(), 0u);
}

}  // namespace

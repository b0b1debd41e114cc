#include "cli/host_network.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

platform::InterfaceAddress entry(std::string name, std::string address, std::string netmask) {
  platform::InterfaceAddress e;
  e.name = std::move(name);
  e.address = std::move(address);
  e.netmask = std::move(netmask);
  e.up = true;
  return e;
}

TEST(HostNetwork, NetmasksAndNetworks) {
  EXPECT_EQ(netmask_prefix("255.255.255.0"), 24u);
  EXPECT_EQ(netmask_prefix("255.255.0.0"), 16u);
  EXPECT_EQ(netmask_prefix("255.255.255.255"), 32u);
  EXPECT_EQ(netmask_prefix("0.0.0.0"), 0u);
  EXPECT_EQ(netmask_prefix("255.0.255.0"), std::nullopt);
  EXPECT_EQ(netmask_prefix("nonsense"), std::nullopt);
  EXPECT_TRUE(in_network({10, 1, 2, 3}, {10, 1, 2, 200}, 24));
  EXPECT_FALSE(in_network({10, 1, 3, 3}, {10, 1, 2, 200}, 24));
  EXPECT_TRUE(in_network({10, 1, 3, 3}, {10, 1, 2, 200}, 16));
  EXPECT_TRUE(in_network({1, 2, 3, 4}, {9, 9, 9, 9}, 0));
  EXPECT_FALSE(in_network({1, 2, 3, 4}, {1, 2, 3, 4}, 33));
}

TEST(HostNetwork, InterfacesLeaveOutLoopbackAndLinkLocal) {
  const auto got = host_interfaces_from({
      entry("lo", "127.0.0.1", "255.0.0.0"),
      entry("eth0", "192.168.1.20", "255.255.255.0"),
      entry("eth0", "169.254.3.4", "255.255.0.0"),
      entry("eth1", "169.254.9.9", "255.255.0.0"),
      entry("eth0", "10.0.0.5", "0.0.0.0"),
      entry("wg0", "172.16.0.1", "255.255.0.0"),
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_EQ(got[0].addresses,
            (std::vector<HostAddress>{{{192, 168, 1, 20}, 24}, {{10, 0, 0, 5}, 24}}));
  EXPECT_EQ(got[1].name, "wg0");

  const auto networks = host_ipv4_networks_from({entry("lo", "127.0.0.1", "255.0.0.0"),
                                                 entry("x", "0.0.0.0", "255.0.0.0"),
                                                 entry("eth0", "192.168.1.20", "255.255.255.0")});
  EXPECT_EQ(networks, (std::vector<HostAddress>{{{192, 168, 1, 20}, 24}}));
  EXPECT_TRUE(on_host_network(networks, {192, 168, 1, 77}));
  EXPECT_FALSE(on_host_network(networks, {192, 168, 2, 77}));
  EXPECT_FALSE(on_host_network({{{10, 0, 0, 1}, 0}}, {192, 168, 2, 77}));  // prefix 0 ignored
}

TEST(HostNetwork, ReachabilityOfDevices) {
  const std::vector<HostInterface> host = {
      {"eth0", {{{192, 168, 1, 20}, 24}, {{192, 168, 5, 20}, 24}}},
      {"eth1", {{{10, 0, 0, 2}, 16}}},
  };
  const struct {
    Ipv4 device;
    std::optional<Ipv4> reported;
    std::string_view kind;
    std::optional<std::string> firmware;
    bool cannot;
  } cases[] = {
      {{192, 168, 1, 50}, {}, "ovix_glove", {}, false},
      {{192, 168, 9, 50}, {}, "ovix_glove", {}, true},  // no interface on its /24
      {{10, 0, 7, 9}, {}, "ovix_glove", {}, true},      // same /16, other /24
      {{10, 0, 0, 9}, {}, "ovix_glove", {}, false},
      // an old hand reporting a host address outside its /24 must report one of eth0's
      {{192, 168, 1, 50}, Ipv4{192, 168, 5, 20}, "ovix_hand_2", "3.0.9", false},
      {{192, 168, 1, 50}, Ipv4{10, 0, 0, 2}, "ovix_hand_2", "3.0.9", true},
      {{192, 168, 1, 50}, Ipv4{10, 0, 0, 2}, "ovix_hand_2", std::nullopt, true},
      {{192, 168, 1, 50}, Ipv4{10, 0, 0, 2}, "ovix_hand_2", "garbage", true},
      {{192, 168, 1, 50}, Ipv4{10, 0, 0, 2}, "ovix_hand_2", " v3.1.0 ", false},
      {{192, 168, 1, 50}, Ipv4{10, 0, 0, 2}, "ovix_hand", "V3.2.1", false},
      {{192, 168, 1, 50}, Ipv4{192, 168, 1, 99}, "ovix_hand_2", "1.0.0", false},  // own /24
      {{192, 168, 1, 50}, Ipv4{10, 0, 0, 2}, "ovix_glove", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_cannot_reach(host, c.device, c.reported, c.kind, c.firmware), c.cannot)
        << ipv4_text(c.device) << " " << c.kind << " " << c.firmware.value_or("-");
  }
}

}  // namespace
}  // namespace ovix::cli

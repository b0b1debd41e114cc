/*
 * Checks the address parsers at the edges of their ranges and walks one device record through the
 * three set-ip states. The record is changed step by step, so the order of the state checks
 * matters.
 */
#include "commands/common/ip_address.hpp"

#include <gtest/gtest.h>

namespace ovix::cli {
namespace {

TEST(IpAddress, SetIpAndDeviceAddresses) {
  EXPECT_EQ(parse_set_ip_address("192.168.1.20"), (SetIpTarget{{192, 168, 1, 20}, std::nullopt}));
  EXPECT_EQ(parse_set_ip_address("192.168.1.20:7400"), (SetIpTarget{{192, 168, 1, 20}, 7400}));
  EXPECT_EQ(parse_set_ip_address("192.168.1.20:+65535"), (SetIpTarget{{192, 168, 1, 20}, 65535}));
  // 7399 and 65536 lie just outside the port range; 50000 lies inside it but is refused, and a
  // trailing colon leaves an empty port.
  for (const char* bad : {"192.168.1.20:7399", "192.168.1.20:50000", "192.168.1.20:65536",
                          "192.168.1", "300.1.1.1", "192.168.1.20:", "x"}) {
    EXPECT_FALSE(parse_set_ip_address(bad)) << bad;
  }
  EXPECT_EQ(parse_device_address("udp://10.0.0.5:50001"), (DeviceAddress{{10, 0, 0, 5}, 50001}));
  EXPECT_EQ(parse_device_address("10.0.0.5:50001"), (DeviceAddress{{10, 0, 0, 5}, 50001}));
  EXPECT_FALSE(parse_device_address("10.0.0.5"));
  EXPECT_FALSE(parse_device_address("tcp://10.0.0.5:1"));

  DeviceAddresses d{{10, 0, 0, 5}, 50001, 50001, std::nullopt};
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 5}, 50001}), AddressChangeState::RunsAtRequest);
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 6}, 50001}), AddressChangeState::WriteNeeded);
  // The device now reports data port 7440 while still running at 50001, so a target with port 7440
  // counts as stored but not in effect.
  d.data_port = 7440;
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 5}, 7440}), AddressChangeState::SavedNotRunning);
  d.saved_address = std::array<std::uint8_t, 4>{10, 0, 0, 9};
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 9}, 7440}), AddressChangeState::SavedNotRunning);
  EXPECT_EQ(address_change_state(d, {{10, 0, 0, 5}, 7440}), AddressChangeState::WriteNeeded);
}

TEST(IpAddress, UsableNetworks) {
  using Net = std::pair<std::array<std::uint8_t, 4>, unsigned>;
  EXPECT_EQ(usable_ipv4_network("192.168.1.20/24"), (Net{{192, 168, 1, 20}, 24}));
  EXPECT_EQ(usable_ipv4_network("10.0.0.5/0"), (Net{{10, 0, 0, 5}, 0}));
  for (const char* dropped :
       {"127.0.0.1/8", "127.5.5.5/32", "0.0.0.0/0", "10.0.0.5/33", "10.0.0.5"}) {
    EXPECT_FALSE(usable_ipv4_network(dropped)) << dropped;
  }
}

}  // namespace
}  // namespace ovix::cli

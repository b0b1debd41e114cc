/*
 * Checks the three list filters with hand-made entries, so no real port or interface is needed.
 * Two small helpers build port records and reduce a result to its names, which lets the cases
 * compare whole lists and thus order as well as content. Each test mixes entries that must pass
 * with near misses that must not.
 */
#include "client/discovery/port_selection.hpp"

#include <gtest/gtest.h>

#include "client/transport/usb.hpp"

namespace ovix::client {
namespace {

// The defaults describe a port that is not USB and has no serial number, so name-only cases can
// leave out the rest.
platform::SerialPortInfo port(std::string name, bool usb = false, std::uint16_t vid = 0,
                              std::uint16_t pid = 0, std::optional<std::string> sn = std::nullopt) {
  platform::SerialPortInfo p;
  p.name = std::move(name);
  p.usb = usb;
  p.vendor_id = vid;
  p.product_id = pid;
  p.serial_number = std::move(sn);
  p.manufacturer = "maker";
  return p;
}

std::vector<std::string> names(const std::vector<platform::SerialPortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.name);
  return out;
}

// The table covers a twin on either side of its partner, repeated names, names that differ by case
// or by a leading directory, and an empty list.
TEST(PortSelection, ATerminalTwinOfACallingUnitIsDropped) {
  using V = std::vector<std::string>;
  struct Case {
    V in;
    V out;
  };
  const Case cases[] = {
      {{"/dev/tty.usbmodem1", "/dev/ttyACM0"},
       {"/dev/tty.usbmodem1", "/dev/ttyACM0"}},  // no "/dev/cu."
      {{"/dev/tty.usbmodem1", "/dev/cu.usbmodem1"}, {"/dev/cu.usbmodem1"}},
      {{"/dev/cu.usbmodem1", "/dev/tty.usbmodem1", "/dev/tty.usbmodem2"},
       {"/dev/cu.usbmodem1", "/dev/tty.usbmodem2"}},
      {{"/dev/cu.a", "/dev/cu.a"}, {"/dev/cu.a", "/dev/cu.a"}},  // calling units stay
      {{"/dev/cu.a", "/x/dev/tty.a", "/dev/tty.A"}, {"/dev/cu.a", "/x/dev/tty.a", "/dev/tty.A"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<platform::SerialPortInfo> in;
    for (const auto& n : c.in) in.push_back(port(n));
    // The input list is printed on failure, since the loop would otherwise not show which case
    // broke.
    EXPECT_EQ(names(dedup_serial_ports(std::move(in))), c.out) << ::testing::PrintToString(c.in);
  }
}

// Every rejected port differs from the wanted ids or from being USB in one respect, so dropping
// any of the three conditions in the filter would let one through and change the count.
TEST(PortSelection, OnlyUsbPortsWithBothIdsBecomeRecords) {
  std::vector<platform::SerialPortInfo> ports = {
      port("/dev/ttyACM0", true, 0x0483, 0x5A00, "SN1"),
      port("/dev/ttyACM1", true, 0x0483, 0x5A01, "SN2"),  // another product
      port("/dev/ttyS0", false, 0x0483, 0x5A00, "SN3"),   // not USB (PCI, Bluetooth, unknown)
      port("/dev/ttyACM2", true, 0x0484, 0x5A00),
      port("/dev/ttyACM3", true, 0x0483, 0x5A00),  // no serial number
  };
  const auto records = select_usb_ports(std::move(ports), 0x0483, 0x5A00);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], serial_port_record("/dev/ttyACM0", "SN1"));
  EXPECT_EQ(records[0].transport, DeviceTransport::Usb);
  EXPECT_EQ(records[1].address, "/dev/ttyACM3");
  // A missing serial number does not disqualify a port; the record carries the absence on.
  EXPECT_FALSE(records[1].serial_number.has_value());
}

TEST(PortSelection, BroadcastGoesOutOnlyOutsideTheLoopbackRange) {
  auto entry = [](std::string name, std::string address) {
    platform::InterfaceAddress a;
    a.name = std::move(name);
    a.address = std::move(address);
    return a;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(broadcast_interfaces({entry("lo", "127.0.0.1"), entry("eth0", "10.0.0.5"),
                                  entry("dummy", "127.1.2.3"), entry("wlan0", "192.168.1.20")}),
            (Pairs{{"eth0", "10.0.0.5"}, {"wlan0", "192.168.1.20"}}));
  EXPECT_EQ(broadcast_interfaces({entry("lo", "127.0.0.1")}), Pairs{});
  EXPECT_EQ(broadcast_interfaces({entry("eth1", "172.16.0.1"), entry("eth1", "128.0.0.1")}),
            (Pairs{{"eth1", "172.16.0.1"}, {"eth1", "128.0.0.1"}}));
}

}  // namespace
}  // namespace ovix::client

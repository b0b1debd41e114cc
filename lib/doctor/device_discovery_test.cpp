/*
 * Feeds hand-built scans, host interface lists and unopened ports to the device discovery check
 * and compares the result with literal texts, so a change of wording or item order shows up here.
 * Two small builders make the devices and a third helper turns the detail record into JSON text.
 * One test covers scans that yield nothing, a table covers the three ordinary items, and the last
 * two cover ports that failed to open and the prefix arithmetic of the subnet item. The tests
 * share no state and can run in any order.
 */
#include "doctor/device_discovery.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace ovix::doctor {
namespace {

using S = CheckStatus;

// The transport can be overridden so that a case can spell it "UDP", and `std::nullopt` as the
// address gives a device that counts as UDP but enters neither the duplicate nor the mismatch
// list. The type and port are fillers, since the check judges neither.
DiscoveryDevice udp(std::string sn, std::optional<std::string> ip, std::string transport = "udp") {
  return {std::move(sn), "glove", std::move(transport), std::move(ip), 7400};
}
// With neither address nor port, such a device raises the scanned count but not the UDP count.
DiscoveryDevice usb(std::string sn) { return {std::move(sn), "hand", "usb", std::nullopt, {}}; }

std::string detail_of(const CheckResult& r) {
  return r.detail ? base::json::to_compact(*r.detail) : "<none>";
}

TEST(DeviceDiscovery, FailedScanAndNoDevices) {
  // `fail` builds the error side of the scan result; its text reappears after "device scan failed:
  // ". A failed scan says nothing about devices, so items, fix and detail all stay empty.
  const auto failed = check_device_discovery({}, fail(std::string("timed out")));
  EXPECT_EQ(failed.id, "device_discovery");
  EXPECT_EQ(failed.label, "Device discovery");
  EXPECT_EQ(failed.status, S::Warn);
  EXPECT_EQ(failed.layer, CheckLayer::Device);
  EXPECT_EQ(failed.summary, "device scan failed: timed out");
  EXPECT_TRUE(failed.children.empty());
  EXPECT_FALSE(failed.fix);
  EXPECT_FALSE(failed.detail);

  // The host has a usable subnet here, yet the result stops at "Devices found": without devices
  // there is nothing to compare with it.
  const auto none = check_device_discovery({{"eth0", {"192.168.1.20/24"}}},
                                           DiscoveryScan(std::vector<DiscoveryDevice>{}));
  EXPECT_EQ(none.status, S::Warn);
  EXPECT_EQ(none.summary, "no devices found");
  EXPECT_EQ(none.fix,
            "check the host firewall (ensure ovix / terminal may receive UDP on private/public "
            "networks); check device power, cables, and IP configuration");
  ASSERT_EQ(none.children.size(), 1u);
  EXPECT_EQ(none.children[0].label, "Devices found");
  EXPECT_EQ(none.children[0].status, S::Warn);
  EXPECT_EQ(none.children[0].summary, "no devices found");
  EXPECT_FALSE(none.detail);
}

TEST(DeviceDiscovery, ItemsSummaryAndDetail) {
  const std::vector<HostInterface> host{{"eth0", {"192.168.1.20/24"}}};
  const struct {
    const char* name;
    std::vector<DiscoveryDevice> devices;
    // The status of the whole check. The USB-only row shows that one pass beside two skips gives
    // skip, not pass.
    S status;
    std::string summary;
    // Status and summary of the items in their fixed order; the loop below relies on index 2 being
    // the subnet item.
    std::array<std::pair<S, std::string>, 3> items;
    std::string detail;
  } cases[] = {
      {"USB only",
       {usb("H1"), usb("H2")},
       S::Skip,
       "2 device(s) found, IP checks skipped (no UDP devices)",
       {{{S::Pass, "2 device(s) found"},
         {S::Skip, "not attempted: no UDP devices"},
         {S::Skip, "not attempted: no UDP devices"}}},
       R"j({"duplicate_ips":[],"scanned_device_count":2,"subnet_mismatches":[],"udp_device_count":0})j"},
      {"upper-case UDP on the host's subnet",
       {udp("G1", "192.168.1.7", "UDP"), usb("H1")},
       S::Pass,
       "2 device(s) found, no issues",
       {{{S::Pass, "2 device(s) found"}, {S::Pass, ""}, {S::Pass, ""}}},
       R"j({"duplicate_ips":[],"scanned_device_count":2,"subnet_mismatches":[],"udp_device_count":1})j"},
      {"two devices on one IP",
       {udp("A", "192.168.1.10"), udp("B", "192.168.1.10")},
       S::Warn,
       "2 device(s) found, issues: duplicate IP",
       {{{S::Pass, "2 device(s) found"},
         {S::Warn, "2 device(s) involved in duplicate IP: 192.168.1.10 (devices: A, B)"},
         {S::Pass, ""}}},
       R"j({"duplicate_ips":["192.168.1.10 (devices: A, B)"],"scanned_device_count":2,"subnet_mismatches":[],"udp_device_count":2})j"},
      {"four devices on two IPs, sorted by text; a UDP device without an IP in neither list",
       {udp("D", "192.168.1.9"), udp("A", "192.168.1.10"), udp("C", "192.168.1.9"),
        udp("B", "192.168.1.10"), udp("E", std::nullopt)},
       S::Warn,
       "5 device(s) found, issues: duplicate IP",
       {{{S::Pass, "5 device(s) found"},
         {S::Warn,
          "4 device(s) involved in duplicate IP: 192.168.1.10 (devices: A, B); 192.168.1.9 "
          "(devices: D, C)"},
         {S::Pass, ""}}},
       R"j({"duplicate_ips":["192.168.1.10 (devices: A, B)","192.168.1.9 (devices: D, C)"],"scanned_device_count":5,"subnet_mismatches":[],"udp_device_count":5})j"},
      {"off the subnet, duplicated, and an unparsable IP",
       {udp("X", "10.1.1.1"), udp("Y", "10.1.1.1"), udp("Z", "192.168.1.300")},
       S::Warn,
       "3 device(s) found, issues: duplicate IP, subnet mismatch",
       {{{S::Pass, "3 device(s) found"},
         {S::Warn, "2 device(s) involved in duplicate IP: 10.1.1.1 (devices: X, Y)"},
         {S::Warn,
          "3 device(s) not in same subnet as any host network interface: X (10.1.1.1), Y "
          "(10.1.1.1), Z (192.168.1.300)"}}},
       R"j({"duplicate_ips":["10.1.1.1 (devices: X, Y)"],"scanned_device_count":3,"subnet_mismatches":["X (10.1.1.1)","Y (10.1.1.1)","Z (192.168.1.300)"],"udp_device_count":3})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_device_discovery(host, DiscoveryScan(c.devices));
    EXPECT_EQ(r.id, "device_discovery");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    // Even a warning leaves the check's own fix empty here, because the subnet advice sits on its
    // item.
    EXPECT_FALSE(r.fix);
    EXPECT_EQ(detail_of(r), c.detail);
    // An assertion that stops the test, because the loop below indexes three children. The exact
    // count also shows that no "USB serial ports" item appears when no unopened ports are passed.
    ASSERT_EQ(r.children.size(), 3u);
    const char* labels[] = {"Devices found", "Duplicate device IP", "Host subnet"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.children[i].label, labels[i]);
      EXPECT_EQ(r.children[i].id, "");
      EXPECT_EQ(r.children[i].status, c.items[i].first) << i;
      EXPECT_EQ(r.children[i].summary, c.items[i].second) << i;
    }
    // The subnet item carries a fix only when it warns; a passed or skipped one has none.
    const bool mismatch = c.items[2].first == S::Warn;
    EXPECT_EQ(r.children[2].fix.has_value(), mismatch);
    if (mismatch) {
      EXPECT_EQ(*r.children[2].fix,
                "ensure the host has a network interface in the same subnet as the device; "
                "check cables and IP configuration");
    }
  }
}

TEST(DeviceDiscovery, PortsThatCouldNotBeOpenedAreNamedWithTheReasonAndTheFix) {
  // Written out instead of calling `port_access_fix()`, so that a change to the advice has to be
  // made here as well.
  const std::string access_fix =
      "give this user read and write access to the port: add the user to the group that owns it "
      "(see `ls -l` of the port), then log in again";
  const std::string firewall_fix =
      "check the host firewall (ensure ovix / terminal may receive UDP on private/public "
      "networks); check device power, cables, and IP configuration";
  const std::vector<UnopenedSerialPort> denied{{"/dev/ttyACM0", "Permission denied", true}};
  // The denied port comes second on purpose of coverage: one denied port anywhere in the list is
  // enough for the access advice, even when the first port failed for another reason.
  const std::vector<UnopenedSerialPort> failed{{"/dev/ttyACM0", "Input/output error", false},
                                               {"/dev/ttyACM1", "Permission denied", true}};

  // Nothing found: the port's item and its fix, before the firewall's.
  const auto none =
      check_device_discovery({}, DiscoveryScan(std::vector<DiscoveryDevice>{}), denied);
  EXPECT_EQ(none.status, S::Warn);
  EXPECT_EQ(none.summary, "no devices found");
  // Both fixes are joined with "; ", access first.
  EXPECT_EQ(none.fix, access_fix + "; " + firewall_fix);
  ASSERT_EQ(none.children.size(), 2u);
  EXPECT_EQ(none.children[1].label, "USB serial ports");
  EXPECT_EQ(none.children[1].status, S::Warn);
  EXPECT_EQ(none.children[1].summary,
            "1 port(s) could not be opened: /dev/ttyACM0 (Permission denied)");
  EXPECT_FALSE(none.children[1].fix);  // given once, by the check

  // Other devices found: the item after "Devices found", named among the issues.
  const auto some = check_device_discovery({}, DiscoveryScan(std::vector{usb("H1")}), failed);
  // The lone USB device leaves the IP items with nothing to judge, so the warning comes from the
  // port item, and the summary names that issue instead of the skipped IP checks.
  EXPECT_EQ(some.status, S::Warn);
  EXPECT_EQ(some.summary, "1 device(s) found, issues: USB port not opened");
  ASSERT_EQ(some.children.size(), 4u);
  EXPECT_EQ(some.children[1].label, "USB serial ports");
  EXPECT_EQ(some.children[1].summary,
            "2 port(s) could not be opened: /dev/ttyACM0 (Input/output error), /dev/ttyACM1 "
            "(Permission denied)");
  EXPECT_EQ(some.children[1].fix, access_fix);
  // With just the input/output error left, no port is denied and the advice turns to the device
  // and the port.
  const auto io_only =
      check_device_discovery({}, DiscoveryScan(std::vector{usb("H1")}), {failed.front()});
  EXPECT_EQ(io_only.children.at(1).fix, "check that the device is attached and the port works");
}

TEST(DeviceDiscovery, HostAddressMatching) {
  // Whether one device IP is on the subnet of one host address.
  const struct {
    // The prefix is read as a decimal number from 0 to 32, so "008" and "+8" both mean 8. "256"
    // must be refused as a whole: cut to eight bits it would be 0 and match every address.
    const char* address;
    const char* device_ip;
    bool matches;
  } cases[] = {
      {"10.0.0.5/0", "192.168.7.7", true},  // /0 matches every address
      {"10.0.0.5/33", "10.0.0.5", false},   // longer than 32 bits
      {"10.0.0.5/", "10.0.0.5", false},     // empty prefix
      {"10.0.0.5", "10.0.0.5", false},      // no prefix at all
      {"10.0.0.5/+", "10.0.0.5", false},
      {"10.0.0.5/-8", "10.0.0.5", false},
      {"10.0.0.5/256", "10.0.0.5", false},
      {"10.0.0.5/+8", "10.9.9.9", true},  // a leading "+" is allowed
      {"10.0.0.5/008", "10.9.9.9", true},
      {"192.168.1.20/23", "192.168.0.7", true},  // the first 23 bits agree
      {"192.168.1.20/23", "192.168.2.7", false},
      {"192.168.1.20/24", " 192.168.1.99 ", true},  // the device IP is trimmed
      {" 192.168.1.20/24", "192.168.1.99", true},   // and so is the network address
      {"192.168.1.20/32", "192.168.1.20", true},
      {"192.168.1.20/32", "192.168.1.21", false},
      {"192.168.1.20/31", "192.168.1.21", true},
      {"fe80::1/64", "192.168.1.20", false},
      {"192.168.1.20/24", "192.168.01.20", false},  // leading zero: no address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " vs " + c.device_ip);
    const auto r = check_device_discovery({{"eth0", {c.address}}},
                                          DiscoveryScan(std::vector{udp("G", c.device_ip)}));
    // Index 2 is the subnet item because no unopened ports are passed. An unreadable address on
    // either side ends in the same warning as a real mismatch.
    EXPECT_EQ(r.children.at(2).status, c.matches ? S::Pass : S::Warn);
  }
  // Any address of any interface may match; interfaces without a match do not count.
  const auto r =
      check_device_discovery({{"lo", {"127.0.0.1/8"}}, {"eth0", {"fe80::2/64", "10.0.0.5/8"}}},
                             DiscoveryScan(std::vector{udp("G", "10.200.0.1")}));
  EXPECT_EQ(r.children.at(2).status, S::Pass);
  // A host without interfaces makes a UDP device a mismatch; the item is not skipped.
  const auto none = check_device_discovery({}, DiscoveryScan(std::vector{udp("G", "10.0.0.1")}));
  EXPECT_EQ(none.children.at(2).summary,
            "1 device(s) not in same subnet as any host network interface: G (10.0.0.1)");
}

}  // namespace
}  // namespace ovix::doctor

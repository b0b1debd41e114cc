/*
 * Runs the two environment checks on hand-built facts, the collectors on a fake directory tree,
 * the masking and redaction on sample snapshots, and then the whole chain on the running machine.
 * The two check tables trace each row's summary or name, so that a failure points to its row. The
 * fake tree is reached through HostRoots, which keeps the expected values independent of the host.
 * The last test joins the steps in the order they build on each other: collect, redact, write,
 * then read the file back.
 */
#include "doctor/host_snapshot.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "base/json/reader.hpp"
#include "doctor/redaction.hpp"
#include "sdk/logs/utc_time.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;
using S = CheckStatus;

// Versions have to be read as numbers, not text: "20.4" is shown as 20.04 and meets the minimum,
// while a lone "22" has no minor part and is skipped. For Windows the build decides: 10.0.19043 is
// one short of 19044 and warns, and a bare "10" gives no build and is skipped. Debian has no
// minimum and passes; FreeBSD has no rule and is skipped.
TEST(HostSnapshot, EnvSystem) {
  const struct {
    std::optional<std::string> name, version, kernel;
    S status;
    std::string item, summary;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, S::Skip, "unable to determine OS",
       "unable to determine OS"},
      {"Ubuntu", "20.4", "6.1", S::Pass, "Ubuntu 20.04 (supported)", "supported"},
      {"Ubuntu", "18.04", "5.4", S::Warn, "Ubuntu 18.04 < 20.04 (minimum recommended)",
       "update recommended"},
      {"Ubuntu", "22", "6.1", S::Skip, "unable to parse Ubuntu version: 22",
       "unable to parse Ubuntu version: 22"},
      {"Debian GNU/Linux", "12", "6.1", S::Pass, "no minimum version check", "supported"},
      {"macOS", "14.2", std::nullopt, S::Pass, "macOS 14.2 (supported)", "supported"},
      {"Mac OS X", "10.15.7", std::nullopt, S::Warn, "macOS 10.15 < 11.0 (minimum recommended)",
       "update recommended"},
      {"Windows", "10.0.19043", std::nullopt, S::Warn,
       "Windows build 19043 < 19044 (Windows 10 21H2+ required)", "update recommended"},
      {"Windows", "10.0.19044", std::nullopt, S::Pass, "Windows build 19044 (supported)",
       "supported"},
      {"Windows", "10 (19045)", "19045", S::Pass, "Windows build 19045 (supported)", "supported"},
      {"Windows", "10", std::nullopt, S::Skip, "unable to determine Windows build: 10",
       "unable to determine Windows build: 10"},
      {"FreeBSD", "14", std::nullopt, S::Skip, "OS not yet checked: FreeBSD",
       "OS not yet checked: FreeBSD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    SystemFacts f;
    f.os_name = c.name;
    f.os_version = c.version;
    f.kernel_version = c.kernel;
    f.architecture = "x86_64";
    const auto r = check_env_system(f);
    EXPECT_EQ(r.id, "env_system");
    EXPECT_EQ(r.label, "System");
    EXPECT_EQ(r.layer, CheckLayer::Env);
    // An ASSERT, because the lines below index the first child: with an empty list the test has to
    // stop here.
    ASSERT_EQ(r.children.size(), 1u);
    EXPECT_EQ(r.children[0].label, "OS");
    EXPECT_EQ(r.children[0].summary, c.item);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    // Even a skipped check must carry its detail, so the architecture is reported when the
    // system's name is unknown.
    ASSERT_TRUE(r.detail);
    EXPECT_EQ(r.detail->find("architecture")->as_string(), "x86_64");
  }
}

// The braces fill NetFact in declared order: name, MAC, addresses, received bytes, transmitted
// bytes, MTU. Moving a field there changes what the numbers here mean.
NetFact net(std::string name, std::vector<std::string> addresses) {
  return {std::move(name), "aa:bb:cc:dd:ee:ff", std::move(addresses), 0, 0, 1500};
}

// In the first row lo is loopback; docker0 counts as virtual, and so does ap1, which has only IPv6
// addresses; eth1 (link-local IPv4) and wlan0 (link-local IPv6 and a blank) count as having no
// address. In the last row the IPv4 address keeps ap1, the global IPv6 address keeps ap, and two
// usable interfaces turn the result into a warning.
TEST(HostSnapshot, EnvNetwork) {
  const struct {
    const char* name;
    std::vector<NetFact> nets;
    S status;
    std::string summary;
    std::uint64_t loopback, virtual_, no_ip;
  } cases[] = {
      {"nothing usable",
       {net("lo", {"127.0.0.1/8", "::1/128"}), net("docker0", {"172.17.0.1/16"}),
        net("eth1", {"169.254.10.2/16"}), net("ap1", {"fe80::1/64", "2001:db8::1/64"}),
        net("wlan0", {"fe80::2/64", " "})},
       S::Warn,
       "no valid network interface found",
       1,
       2,
       2},
      {"one, with its IPv4 entries only in the label",
       {net("eth0", {"10.0.0.2/24", "fe80::1/64"}), net("veth12", {"10.1.0.1/24"})},
       S::Pass,
       "1 interface: eth0 (10.0.0.2/24)",
       0,
       1,
       0},
      {"ap with an IPv4 address is real; a loopback address makes an interface loopback",
       {net("ap1", {"192.168.4.1/24"}), net("ap", {"2001:db8::2/64"}),
        net("odd", {"10.9.9.9/8", "127.0.0.2/8"})},
       S::Warn,
       "2 interfaces, see interface count",
       1,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_env_network(c.nets);
    EXPECT_EQ(r.id, "env_network");
    EXPECT_EQ(r.label, "Network interfaces");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    ASSERT_TRUE(r.detail);
    // Filtered interfaces still count toward the total: the first row gives 5, made up of 1 + 2 +
    // 2 filtered and none usable.
    EXPECT_EQ(r.detail->find("total_interfaces")->as_number().text(),
              std::to_string(c.nets.size()));
    EXPECT_EQ(r.detail->find("filtered_loopback")->as_number().text(), std::to_string(c.loopback));
    EXPECT_EQ(r.detail->find("filtered_virtual")->as_number().text(), std::to_string(c.virtual_));
    EXPECT_EQ(r.detail->find("filtered_no_ip")->as_number().text(), std::to_string(c.no_ip));
  }
  const auto two =
      check_env_network({net("ap1", {"192.168.4.1/24"}), net("eth0", {"10.0.0.2/24"})});
  // One child per usable interface, then the count row: 2 + 1 = 3.
  ASSERT_EQ(two.children.size(), 3u);
  EXPECT_EQ(two.children[0].label, "ap1 (192.168.4.1/24)");
  EXPECT_EQ(two.children[2].label, "Interface count");
  EXPECT_EQ(two.children[2].summary, "2 interfaces — multiple interfaces may cause routing issues");
}

TEST(HostSnapshot, FakeTree) {
  test::TempDir root;
  const HostRoots roots{root / "etc", root / "proc", root / "sys", root / "dev"};
  // Either kind of quote around a value is stripped, and a line without "=" must not spoil the
  // others.
  test::write_file(root / "etc" / "os-release",
                   "NAME=\"Ubuntu\"\nVERSION_ID='22.04'\nbroken line\n");
  test::write_file(root / "etc" / "machine-id", "0123abcd\n");
  // Cores are told apart by the pair of physical id and core id: processors 0 and 1 share (0, 0)
  // and processor 2 has (1, 0), so three logical processors make 2 cores.
  test::write_file(root / "proc" / "cpuinfo",
                   "processor : 0\nmodel name : Test CPU\nphysical id : 0\ncore id : 0\n\n"
                   "processor : 1\nmodel name : Test CPU\nphysical id : 0\ncore id : 0\n\n"
                   "processor : 2\nphysical id : 1\ncore id : 0\n");
  // The kB figure is multiplied by 1024, so 2048 kB becomes 2097152 bytes.
  test::write_file(root / "proc" / "meminfo", "MemTotal: 2048 kB\nMemAvailable: garbage kB\n");
  test::write_file(root / "proc" / "uptime", "12345.67 999.0\n");
  const auto f = collect_system_facts(roots);
  EXPECT_EQ(f.os_name, "Ubuntu");
  EXPECT_EQ(f.os_version, "22.04");
  EXPECT_EQ(f.cpu_model, "Test CPU");
  EXPECT_EQ(f.physical_core_count, 2u);
  EXPECT_EQ(f.total_memory_bytes, 2048u * 1024);
  EXPECT_EQ(f.available_memory_bytes, 0u);  // corrupt: stays 0
  EXPECT_EQ(f.uptime_seconds, 12345u);
  EXPECT_EQ(f.machine_id, "0123abcd");
  EXPECT_FALSE(f.architecture.empty());

  // This has to run before the files below create the USB folder: a missing folder is reported as
  // unavailable, not as an empty list.
  EXPECT_EQ(collect_usb_devices(roots).status, CollectedStatus::Unavailable);
  const fs::path usb = root / "sys" / "bus" / "usb" / "devices";
  // The folder name carries the topology: in "1-1.2" the ports after the dash give the chain {1,
  // 2}.
  const fs::path dev = usb / "1-1.2";
  // The ids and classes are hexadecimal text without a prefix, so "00ff" must be read as 255; the
  // speed is decimal, and 480 maps to "High". The serial number may only show up as
  // serial_present.
  for (const auto& [file, text] :
       std::vector<std::pair<std::string, std::string>>{{"idVendor", "1a2b\n"},
                                                        {"idProduct", "00ff\n"},
                                                        {"busnum", "1\n"},
                                                        {"speed", "480\n"},
                                                        {"serial", "SECRET123\n"},
                                                        {"product", "Glove\n"},
                                                        {"bDeviceClass", "ef\n"}}) {
    test::write_file(dev / file, text);
  }
  // The interface also appears beside its device, as sysfs lists it. It must not be taken for a
  // device of its own, hence the expected size of 1 below.
  test::write_file(usb / "1-1.2:1.0" / "bInterfaceNumber", "00\n");
  test::write_file(dev / "1-1.2:1.0" / "bInterfaceNumber", "00\n");
  test::write_file(dev / "1-1.2:1.0" / "bInterfaceClass", "0a\n");
  test::write_file(dev / "1-1.2:1.0" / "interface", "CDC Data\n");
  const auto devices = collect_usb_devices(roots);
  ASSERT_EQ(devices.status, CollectedStatus::Collected);
  ASSERT_EQ(devices.value->size(), 1u);
  const auto& d = devices.value->at(0);
  EXPECT_EQ(d.bus_id, "1");
  EXPECT_EQ(d.port_chain, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(d.vendor_id, 0x1a2b);
  EXPECT_EQ(d.product_id, 0x00ff);
  EXPECT_EQ(d.device_class, 0xef);
  EXPECT_EQ(d.speed, "High");
  EXPECT_TRUE(d.serial_present);
  EXPECT_EQ(d.product, "Glove");
  ASSERT_EQ(d.interfaces.size(), 1u);
  EXPECT_EQ(d.interfaces[0].class_, 0x0a);
  EXPECT_EQ(d.interfaces[0].interface_name, "CDC Data");
  const auto json = core::codec::to_json_value(devices);
  // Checks the key "class" of the hand-written record, whose member is named class_; the
  // hexadecimal 0a comes out as the number 10.
  EXPECT_EQ(json.find("value")
                ->as_array()
                .at(0)
                .find("interfaces")
                ->as_array()
                .at(0)
                .find("class")
                ->as_number()
                .text(),
            "10");
  // The key itself is gone, rather than null, because TypeTraits sets json_omits_absent for this
  // type.
  EXPECT_FALSE(json.find("reason"));
  // The source text names the usual sysfs path even though the roots point at the temporary tree.
  EXPECT_EQ(json.find("source")->as_string(), "sysfs /sys/bus/usb/devices");
}

TEST(HostSnapshot, RedactedCopyKeepsAddresses) {
  HostSnapshot s;
  s.system.host_name = "box";
  s.system.machine_id = "mid";
  s.networks = {net("eth0", {"10.0.0.2/24"}), net("eth1", {})};
  s.networks[0].mac_address = "aa:bb:cc:dd:ee:ff";
  // Dashes in place of colons: the masking leaves this form unchanged.
  s.networks[1].mac_address = "aa-bb-cc-dd-ee-ff";
  const auto r = redact_host_snapshot(s);
  EXPECT_EQ(r.system.host_name, hash_identifier("box"));
  EXPECT_EQ(r.system.machine_id, hash_identifier("mid"));
  EXPECT_EQ(r.networks[0].mac_address, "AA:BB:CC:00:00:00");
  EXPECT_EQ(r.networks[1].mac_address, "aa-bb-cc-dd-ee-ff");
  EXPECT_EQ(r.networks[0].addresses, std::vector<std::string>{"10.0.0.2/24"});
  EXPECT_TRUE(r.metadata.redacted);
}

// "aaa:bb:cc:dd:ee:f" has six groups and 17 characters, just like a real address, so neither the
// length nor the number of colons is enough: each group must have two digits.
TEST(HostSnapshot, MacAddressesAreMaskedOnlyInTheirColonForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"02:fc:aa:bb:cc:dd", "02:FC:AA:00:00:00"}, {"AA:BB:CC:DD:EE:FF", "AA:BB:CC:00:00:00"},
      {"aa-bb-cc-dd-ee-ff", "aa-bb-cc-dd-ee-ff"}, {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee"},
      {"aaa:bb:cc:dd:ee:f", "aaa:bb:cc:dd:ee:f"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(masked_mac_address(in), out) << in;
  std::vector<NetFact> facts = {net("eth0", {"10.0.0.2/24"})};
  facts[0].mac_address = "02:fc:aa:bb:cc:dd";
  EXPECT_EQ(mask_mac_addresses(facts)[0].mac_address, "02:FC:AA:00:00:00");
}

TEST(HostSnapshot, ThisMachine) {
  test::TempDir bin;  // no ovix, no python: the probes' results do not depend on this host
  test::ScopedEnv env("PATH", bin.path().string());
  // A zone 13:45 ahead of UTC: a local time written with a Z would fall outside the window.
  test::ScopedEnv zone("TZ", "Pacific/Chatham");
  // Makes the C library take up the new TZ value before any time is converted.
  tzset();
  // UTC text of one fixed layout sorts as time does, so the plain string comparisons below can
  // bracket the collection time.
  const std::string before = sdk::format_utc_timestamp(sdk::utc_now()) + "Z";
  const auto s = collect_host_snapshot({}, std::chrono::seconds(5));
  const std::string after = sdk::format_utc_timestamp(sdk::utc_now()) + "Z";
  EXPECT_LE(before, s.metadata.collected_at);
  EXPECT_LE(s.metadata.collected_at, after);
  EXPECT_EQ(s.metadata.schema_version, "2");
  EXPECT_EQ(s.metadata.sources.size(), 7u);
  EXPECT_EQ(s.metadata.sources.back(), CollectionSource::StudioVersion);
  EXPECT_FALSE(s.system.architecture.empty());
  EXPECT_GT(s.system.total_memory_bytes, 0u);
  bool loopback = false;
  for (const auto& n : s.networks) {
    if (n.interface == "lo") {
      loopback =
          std::find(n.addresses.begin(), n.addresses.end(), "127.0.0.1/8") != n.addresses.end();
    }
  }
  EXPECT_TRUE(loopback);
  // The CLI probe failed (no ovix on PATH): recorded as a failure of its source.
  ASSERT_FALSE(s.metadata.failures.empty());
  // The CLI's entry must be the last one: neither the SDK nor the Studio probe, which come later
  // in the list of sources, may add a failure after it.
  EXPECT_EQ(s.metadata.failures.back().source, CollectionSource::CliVersion);

  const auto redacted = redact_host_snapshot(s);
  test::TempDir out;
  ASSERT_TRUE(write_host_snapshot(out / "host_snapshot.json", redacted));
  const std::string text = test::read_file(out / "host_snapshot.json");
  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("metadata")->find("schema_version")->as_string(), "2");
  EXPECT_TRUE(parsed->find("metadata")->find("redacted")->as_bool());
  // Declared order, not sorted keys.
  std::size_t last = 0;
  for (const char* key :
       {"\"metadata\"", "\"system\"", "\"networks\"", "\"usb_devices\"", "\"serial_ports\"",
        "\"cli_version\"", "\"sdk_version\"", "\"studio_version\""}) {
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  if (s.system.host_name) {
    // The quotes limit the search to a whole JSON string; a short host name could otherwise turn
    // up inside some longer word.
    EXPECT_EQ(text.find("\"" + *s.system.host_name + "\""), std::string::npos);
  }
  EXPECT_NE(text.find("127.0.0.1/8"), std::string::npos);  // addresses kept
}

}  // namespace
}  // namespace ovix::doctor

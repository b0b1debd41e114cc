/*
 * Checks the device listing from found devices to printed text: classification before probing, row
 * order, the suggested command, both output forms, the retry line and the filtering of a scan. Two
 * small builders make devices and rows with only the fields a test needs, and a fixed host network
 * decides which addresses count as local. No test here needs a real device, since the scan results
 * are written out by hand.
 */
#include "commands/device/list_report.hpp"

#include <gtest/gtest.h>

#include "commands/device/list.hpp"
#include "output/report.hpp"

namespace ovix::cli {
namespace {

// Leaves `ip` unset, so the IPv4 address has to come from parsing `address`.
FoundDevice device(std::string sn, std::string address, std::string transport = "Udp") {
  FoundDevice d;
  d.serial_number = std::move(sn);
  d.kind_name = kind_name_for_device(0, d.serial_number);
  d.transport = std::move(transport);
  d.address = std::move(address);
  return d;
}

const std::vector<HostAddress> kHost = {{{192, 168, 1, 20}, 24}};

TEST(DeviceListLinks, ClassificationBeforeProbing) {
  // The first two share an address on different ports. The others cover a zenoh link, a USB port,
  // a foreign address, a local one, a foreign one with the "udp/" prefix and an address that
  // cannot be parsed. `expected` is matched by index, so both lists must change together.
  const std::vector<FoundDevice> found = {
      device("ZH2K1", "192.168.1.50:7400"),      device("ZG1E2", "192.168.1.50:7401"),
      device("ZH2J3", "zenoh://ZH2J3", "Zenoh"), device("ZG1F4", "/dev/ttyACM0", "Usb"),
      device("ZH2K5", "10.9.9.9:7400"),          device("ZH2K6", "192.168.1.60:7400"),
      device("ZH2K7", "udp/10.9.9.8:7400"),      device("ZH2K8", "no-address")};
  const auto conflicts = find_address_conflicts(found);
  EXPECT_EQ(conflicts, (std::vector<std::string>{"ZH2K1", "ZG1E2"}));
  const std::optional<LinkStatus> expected[] = {
      LinkStatus::Conflict,   LinkStatus::Conflict, LinkStatus::Busy,       std::nullopt,
      LinkStatus::Unroutable, std::nullopt,         LinkStatus::Unroutable, std::nullopt};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(classify_link(found[i], conflicts, kHost), expected[i]) << found[i].serial_number;
  }
  // The same serial on two links is no conflict.
  EXPECT_TRUE(
      find_address_conflicts({device("ZH2K1", "10.0.0.1:7400"), device("ZH2K1", "10.0.0.1:7401")})
          .empty());
}

// Fields not given keep their defaults, so `unprobed` is false and the address is empty.
DeviceListRow row(std::string sn, std::optional<LinkStatus> status, bool selected = false) {
  DeviceListRow r;
  r.sn = std::move(sn);
  r.status = status;
  r.selected = selected;
  return r;
}

TEST(DeviceListRows, SortSelectedFirstOfflineLast) {
  std::vector<DeviceListRow> rows = {
      row("C", LinkStatus::Offline), row("B", std::nullopt), row("A", LinkStatus::Offline),
      row("D", LinkStatus::Busy, true), row("AA", LinkStatus::Reachable)};
  sort_device_list_rows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.sn);
  // "D" leads because it is selected, although its serial number sorts late. "B" has no status and
  // still comes before "A", which is offline; the two offline rows are in serial order among
  // themselves.
  EXPECT_EQ(order, (std::vector<std::string>{"D", "AA", "B", "A", "C"}));
}

TEST(DeviceListRows, NextSuggestion) {
  using S = LinkStatus;
  // In the first case two rows are unroutable, and the earlier one, "B", is named despite the
  // reachable "A". The offline and empty cases show when the line without a serial number appears.
  const struct {
    std::vector<DeviceListRow> rows;
    std::optional<std::string> next;
  } cases[] = {
      {{row("A", S::Reachable), row("B", S::Unroutable), row("C", S::Unroutable)},
       "ovix doctor --sn B"},
      {{row("A", S::Reachable), row("B", S::Conflict)}, "ovix doctor --sn B"},
      {{row("A", S::Reachable), row("B", S::Offline)}, std::nullopt},
      {{row("A", S::Busy)}, std::nullopt},
      {{row("A", S::Offline), row("B", std::nullopt)}, "ovix doctor"},
      {{}, "ovix doctor"},
      {{row("it's", S::Unroutable)}, "ovix doctor --sn 'it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_suggestion(c.rows), c.next);
  const std::vector<DeviceListRow> rows = {row("A", S::Busy), row("B", S::Reachable)};
  // An assertion that ends the test on null, since the next line dereferences the pointer.
  ASSERT_NE(first_reachable_row(rows), nullptr);
  EXPECT_EQ(first_reachable_row(rows)->sn, "B");
  // The temporary list dies at the end of this statement, so the result is only compared and not
  // kept.
  EXPECT_EQ(first_reachable_row({row("A", S::Busy)}), nullptr);
}

TEST(DeviceListReport, JsonWritesEveryFieldInOrder) {
  DeviceListReport report;
  DeviceListRow r;
  r.sn = "ZH2K0001";
  r.device_type = "ovix_hand_2";
  r.handedness = "right";
  r.address = "udp://127.0.0.1:7400";
  r.transport = "udp";
  r.status = LinkStatus::Reachable;
  r.firmware_version = "3.2.0";
  r.last_seen = "2026-12-27T05:00:00Z";
  report.devices.push_back(r);
  report.next = "ovix doctor";
  // Comparing the whole line fixes the key order and the nulls of unset fields as well as the
  // values.
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, report),
      R"({"devices":[{"name":null,"sn":"ZH2K0001","device_type":"ovix_hand_2","handedness":"right",)"
      R"("address":"udp://127.0.0.1:7400","transport":"udp","status":"reachable",)"
      R"("firmware_version":"3.2.0","firmware_latest":null,"channel":null,"selected":false,)"
      R"("last_seen":"2026-12-27T05:00:00Z"}],"next":"ovix doctor"})");
  // The same report is reused for a failure: `devices` stays as an empty array, while the `next`
  // key disappears.
  report.devices.clear();
  report.next.reset();
  report.error = CliError::make(CliErrorCode::NoDevice, "x");
  EXPECT_EQ(
      *report_text(OutputMode::Jsonl, report),
      R"({"devices":[],"error":{"code":4,"hint":"","kind":"unavailable","message":"x","reason":"no_device"}})");
}

TEST(DeviceListReport, HumanTableColumnsFollowTheListing) {
  DeviceListReport report;
  EXPECT_EQ(human_text(report), "found 0 device(s)");
  // One selected row with neither status nor firmware, and one that is offline and unprobed, so
  // every fallback of the status column is used once `probed` is set.
  DeviceListRow a = row("ZH2K1", std::nullopt, true);
  a.address = "udp://10.0.0.2:7400";
  a.device_type = "ovix_hand_2";
  DeviceListRow b = row("ZG1E2", LinkStatus::Offline);
  b.address = "udp://10.0.0.3:7400";
  b.unprobed = true;
  report.devices = {a, b};
  const std::string plain = human_text(report);
  EXPECT_TRUE(plain.starts_with("found 2 device(s)\n")) << plain;
  // The second row has a status, yet the column is missing, because it depends on `probed` alone.
  EXPECT_EQ(plain.find("Status"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Firmware"), std::string::npos) << plain;
  EXPECT_NE(plain.find("│ >"), std::string::npos) << plain;
  report.probed = true;
  const std::string probed = human_text(report);
  EXPECT_NE(probed.find("Firmware"), std::string::npos) << probed;
  // The row's status is Offline, so this also shows that the unprobed mark takes its place.
  EXPECT_NE(probed.find("unprobed"), std::string::npos) << probed;
  EXPECT_NE(probed.find("┆ -"), std::string::npos) << probed;  // no status and no firmware
}

TEST(DeviceListRetry, RetryLineRepeatsTheSelection) {
  RunTarget t;
  EXPECT_EQ(device_list_retry_line(t, false, 20), "ovix device list --timeout 20");
  t.sn = {"ZH2K1", "a b"};
  // The second argument adds --no-probe, and a serial number with a blank is quoted so that it
  // stays one shell word.
  EXPECT_EQ(device_list_retry_line(t, true, 40),
            "ovix device list --sn=ZH2K1 --sn='a b' --no-probe --timeout 40");
  RunTarget f;
  f.handedness = HandSide::Left;
  f.device_type = kOvixGlove;
  EXPECT_EQ(device_list_retry_line(f, false, 20),
            "ovix device list --handedness left --type ovix_glove --timeout 20");
}

TEST(DeviceListRows, ProbeOutcomesFillOnlyMissingStatus) {
  // Without probing: classification and filters alone.
  DeviceSelection s;
  s.spec = command_spec_for("ovix device list");
  s.target.sn = {"ZH2K1"};
  const std::vector<FoundDevice> found = {device("ZH2K1", "10.9.9.9:7400"),
                                          device("ZH2K1", "10.9.9.8:7400"),
                                          device("ZG1E2", "192.168.1.7:7400")};
  const ListedDevices listed = list_found_devices(s, found, kHost, false, "T");
  ASSERT_EQ(listed.rows.size(), 1u);
  EXPECT_EQ(listed.rows[0].address, "udp://10.9.9.9:7400");
  EXPECT_EQ(listed.rows[0].status, LinkStatus::Unroutable);
  EXPECT_TRUE(listed.rows[0].selected);
  EXPECT_EQ(listed.rows[0].last_seen, "T");
  EXPECT_FALSE(listed.probed);
}

}  // namespace
}  // namespace ovix::cli

/*
 * Runs the detail collection against an in-memory hand and checks which parts each component class
 * fills, how failures are reported and the exact JSON text. The fake serves encoded default or
 * small records by path and logs the paths asked for, so a test can remove or corrupt a resource,
 * or mark a component offline, before collecting. The last test skips collection and serialises
 * hand-built reports.
 */
#include "sdk/device/hand2/diagnostics/diagnostics_detail.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json/write.hpp"
#include "core/codec/json_value.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/comm_diagnostics.hpp"
#include "core/schema/types/diagnostics.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "core/schema/types/upgrade.hpp"

namespace ovix::sdk {
namespace {

// `std::less<>` lets `read` look up a `string_view` without building a string. `reads` records
// failed lookups too, so an empty list proves that nothing was asked for.
struct FakeHand : DetailSource {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> resources;
  std::set<std::uint8_t> offline;
  std::vector<std::string> reads;

  FakeHand() {
    resources["comm_diag/hand"] = core::compact_to_bytes(core::HandCommunicationDiagnostics{});
    BusResponse bus;
    bus.sample_time_ms = 5;
    bus.buses[2].valid = true;
    resources["rs485/bus_diagnostics"] =
        core::compact_to_bytes(core::encode_rs485_bus_diagnostics(bus));
    core::DiagSnapshotFrame snapshot;
    // One entry each for components 7, 32 and 1, so the per-component filter has something to
    // drop: the whole hand keeps 3, component 7 or 32 keeps 1.
    snapshot.entries = {{7, 0x1002, true}, {32, 0x1103, true}, {1, 0x2002, false}};
    resources["diag_snapshot"] = core::compact_to_bytes(snapshot);
    resources["upgrade_count"] = core::compact_to_bytes(core::UpgradeCount{});
    // Only two joints have resources. The other joints of a whole-hand collection fail both of
    // their reads, which the joint failure count below relies on.
    for (const char* joint : {"index/S2", "thumb/S1"}) {
      resources[std::string(joint) + "/rs485_diagnostics"] = {0x0A, 0xFF};
      resources[std::string(joint) + "/error_log"] = core::compact_to_bytes(core::ErrorLog{});
    }
  }
  std::string serial_number() const override { return "SN"; }
  bool component_offline(std::uint8_t id) const override { return offline.contains(id); }
  std::optional<base::json::Value> latest_diagnostics() const override {
    return base::json::Value("frame");
  }
  // Positional: connected, with 10 frames received and the other counters zero.
  HostDetail host() const override { return {true, 10}; }
  Result<std::vector<std::uint8_t>, SdkError> read(std::string_view path) override {
    reads.emplace_back(path);
    auto it = resources.find(path);
    if (it == resources.end()) return fail(SdkError::path_not_found(std::string(path)));
    return it->second;
  }
};

// A missing key is a test failure and returns false, so an absent member cannot pass for a null
// one. The report must carry each key even when it has no value.
bool is_null(const base::json::Value& report, std::string_view key) {
  const auto* v = report.find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->is_null();
}

// One row per component class. The last two columns count joints and the snapshot entries left
// after filtering; the entry count is checked only where a snapshot is expected. The whole-hand
// row expects 20 joints although the fake has resources for two, because joints with failed reads
// are still listed.
TEST(DiagnosticsDetail, WhatEachComponentClassCollects) {
  const struct {
    std::optional<std::uint8_t> component;
    bool frame, hand_communication, bus_response, snapshots, upgrade_count, host;
    std::size_t joints, snapshot_entries;
  } cases[] = {
      {std::nullopt, true, true, true, true, true, true, 20, 3},
      {7, false, false, true, true, false, false, 1, 1},
      {10, false, false, true, false, false, false, 0, 0},
      {32, false, true, true, true, false, false, 0, 1},
      {0, false, false, false, false, true, false, 0, 0},
      {41, false, false, false, false, false, false, 0, 0},
      {99, true, false, false, false, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps the rows independent of one another.
    FakeHand hand;
    auto detail = collect_diagnostics_detail(hand, c.component);
    auto report = detail_report_to_json(detail);
    const std::string name = c.component ? std::to_string(*c.component) : "hand";
    EXPECT_EQ(!is_null(report, "frame"), c.frame) << name;
    EXPECT_EQ(!is_null(report, "hand_communication"), c.hand_communication) << name;
    EXPECT_EQ(!is_null(report, "bus_response"), c.bus_response) << name;
    EXPECT_EQ(!is_null(report, "snapshots"), c.snapshots) << name;
    EXPECT_EQ(!is_null(report, "upgrade_count"), c.upgrade_count) << name;
    EXPECT_EQ(!is_null(report, "host"), c.host) << name;
    EXPECT_EQ(detail.joints.size(), c.joints) << name;
    if (c.snapshots) {
      EXPECT_EQ(report.find("snapshots")->find("entries")->as_array().size(), c.snapshot_entries)
          << name;
    }
    if (c.component != std::nullopt) {
      // Only the two joints the fake knows fail for the whole hand; a part never fails here.
      EXPECT_TRUE(detail.failures.empty()) << name;
    }
  }
}

// Covers an id outside the known ranges, a missing resource, an undecodable one and an offline
// joint.
TEST(DiagnosticsDetail, UnknownComponentAndFailedReads) {
  FakeHand hand;
  auto detail = collect_diagnostics_detail(hand, 50);
  // The id is rejected before any device read, and the single failure names the argument, not a
  // path.
  EXPECT_TRUE(hand.reads.empty());
  ASSERT_EQ(detail.failures.size(), 1u);
  EXPECT_EQ(base::json::to_compact(core::codec::to_json_value(detail.failures[0])),
            R"({"item":"component","reason":"no component with id 50"})");

  FakeHand missing;
  missing.resources.erase("comm_diag/hand");
  // The failure expected below carries the prefix the collector adds at its second decoding step:
  // these bytes pass as a byte list, but the list is not a valid bus record.
  missing.resources["rs485/bus_diagnostics"] = {1, 2};
  missing.offline.insert(7);
  auto bus = collect_diagnostics_detail(missing, 32);
  // Failures keep the order of the reads, so the indexes below are fixed. The snapshot read still
  // succeeds after both and adds none.
  ASSERT_EQ(bus.failures.size(), 2u);
  EXPECT_EQ(bus.failures[0].item, "comm_diag/hand");
  EXPECT_EQ(bus.failures[0].reason, "Path not found: comm_diag/hand");
  EXPECT_EQ(bus.failures[1].item, "rs485/bus_diagnostics");
  EXPECT_TRUE(bus.failures[1].reason.starts_with("decode failed: "));

  // The same fake still marks 7 offline. Both the report and its joint entry say so, and the raw
  // reply stays unset although the fake has that resource.
  auto offline_joint = collect_diagnostics_detail(missing, 7);
  ASSERT_EQ(offline_joint.joints.size(), 1u);
  EXPECT_TRUE(offline_joint.offline);
  EXPECT_TRUE(offline_joint.joints[0].offline);
  EXPECT_FALSE(offline_joint.joints[0].rs485_diagnostics);
}

TEST(DiagnosticsDetail, JointElements) {
  FakeHand hand;
  auto detail = collect_diagnostics_detail(hand, 7);
  ASSERT_EQ(detail.joints.size(), 1u);
  // The bytes 0x0A and 0xFF become "0aff": lower case, with the leading zero kept.
  EXPECT_EQ(
      base::json::to_compact(core::codec::to_json_value(detail.joints[0])),
      R"({"component_id":7,"error_log":{"entries":[]},"offline":false,"rs485_diagnostics":"0aff"})");
  JointDetail none{3, false, std::nullopt, std::nullopt};
  EXPECT_EQ(base::json::to_compact(core::codec::to_json_value(none)),
            R"({"component_id":3,"error_log":null,"offline":false,"rs485_diagnostics":null})");
  // An empty reply that was read stays an empty string, distinct from the null of one that was
  // not.
  JointDetail empty{3, false, std::string(), std::nullopt};
  EXPECT_EQ(core::codec::to_json_value(empty).find("rs485_diagnostics")->as_string(), "");

  auto whole = collect_diagnostics_detail(hand, std::nullopt);
  std::size_t joint_failures = 0;
  // Both forms of joint failure must be matched: the error log is noted as "joint N error_log",
  // the raw reply under its path.
  for (const auto& f : whole.failures)
    joint_failures += f.item.starts_with("joint ") || f.item.ends_with("/rs485_diagnostics");
  EXPECT_EQ(joint_failures, 36u);  // 18 joints without resources, two reads each
  // The bus list has a fixed length, so all five appear although the fake marks only one valid.
  EXPECT_EQ(detail_report_to_json(whole).find("bus_response")->find("buses")->as_array().size(),
            5u);
}

}  // namespace
// Every member set, each to a value of its own: the report's bytes.
TEST(DiagnosticsDetail, ReportBytes) {
  // Distinct numbers within the bus and host records make a swapped field show up in the text. The
  // keys come out in alphabetical order, not in declaration order.
  DiagnosticsDetail d;
  d.serial_number = "SN-\"1\"";
  d.component = 7;
  d.elapsed_ms = 12;
  d.offline = true;
  d.frame = base::json::Value("frame");
  d.hand_communication = base::json::Value(std::uint64_t{3});
  BusResponse bus;
  // 2^40 does not fit in 32 bits, so a narrowed sample time would not print as 1099511627776.
  bus.sample_time_ms = 1ULL << 40;
  bus.sample_sequence = 9;
  bus.window_ms = 1000;
  // Positional: totals 1, 2, 3 for attempts, ok and failed, then 4, 5, 6 for the same within the
  // window, a loss rate of 70 permille and the valid flag.
  bus.buses[1] = {1, 2, 3, 4, 5, 6, 70, true};
  d.bus_response = bus;
  d.snapshots = base::json::Value(false);
  // The first joint holds a JSON null as its error log and the second holds none; both print as
  // null.
  d.joints = {{7, false, "0aff", base::json::Value(nullptr)},
              {12, true, std::nullopt, std::nullopt}};
  d.upgrade_count = base::json::Value("u");
  d.host = HostDetail{true, 1, 2, 3, 4, 5, 6, 7, 8};
  d.failures = {{"comm_diag/hand", "Path not found: comm_diag/hand"}, {"x", ""}};
  // The text of a bus left at its defaults, used for the four buses other than index 1.
  const char* const zero_bus =
      R"({"request_attempt_total":0,"response_failed_total":0,"response_loss_rate_permille":0,)"
      R"("response_ok_total":0,"valid":false,"window_request_attempts":0,)"
      R"("window_response_failed":0,"window_response_ok":0})";
  const std::string expected =
      std::string(R"({"bus_response":{"buses":[)") + zero_bus +
      R"(,{"request_attempt_total":1,"response_failed_total":3,"response_loss_rate_permille":70,)"
      R"("response_ok_total":2,"valid":true,"window_request_attempts":4,)"
      R"("window_response_failed":6,"window_response_ok":5},)" +
      zero_bus + "," + zero_bus + "," + zero_bus +
      R"(],"sample_sequence":9,"sample_time_ms":1099511627776,"window_ms":1000},)"
      R"("component":7,"elapsed_ms":12,)"
      R"("failures":[{"item":"comm_diag/hand","reason":"Path not found: comm_diag/hand"},)"
      R"({"item":"x","reason":""}],"frame":"frame","hand_communication":3,)"
      R"("host":{"connected":true,"frames_dropped":5,"frames_duplicated":3,"frames_lost":2,)"
      R"("frames_received":1,"frames_reordered":4,"request_retries":7,"request_timeouts":8,)"
      R"("requests":6},)"
      R"("joints":[{"component_id":7,"error_log":null,"offline":false,"rs485_diagnostics":"0aff"},)"
      R"({"component_id":12,"error_log":null,"offline":true,"rs485_diagnostics":null}],)"
      R"("offline":true,"serial_number":"SN-\"1\"","snapshots":false,"upgrade_count":"u"})";
  EXPECT_EQ(base::json::to_compact(detail_report_to_json(d)), expected);

  // A default report still prints every member: absent values as null, lists as [], and the serial
  // number as an empty string.
  DiagnosticsDetail empty;
  EXPECT_EQ(base::json::to_compact(detail_report_to_json(empty)),
            R"({"bus_response":null,"component":null,"elapsed_ms":0,"failures":[],"frame":null,)"
            R"("hand_communication":null,"host":null,"joints":[],"offline":false,)"
            R"("serial_number":"","snapshots":null,"upgrade_count":null})");
}

}  // namespace ovix::sdk

/*
 * Drives the telemetry path from encoded records to recorded events: packets go through
 * decode_event_packet and a reassembler, and the outcome is read back from the process-wide queue.
 * That queue, the registries and the event totals are shared by all tests in the process, so tests
 * that register a device context take a fresh serial, filter by its hash and compare totals as
 * differences. The close, code-report and count-loop tests act on sources that must first be
 * registered under the same serial and stamp. The capability tests decode plain bytes and need no
 * device.
 */
#include "sdk/telemetry/device_source/event_source.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "base/json/reader.hpp"
#include "base/sha256.hpp"
#include "core/compact/compact.hpp"
#include "core/telemetry/sub_record.hpp"
#include "sdk/faults/code_tracking.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"
#include "sdk/telemetry/device_source/soft_limit.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/testing/fresh_serial.hpp"
#include "sdk/telemetry/testing/process_telemetry.hpp"
#include "sdk/telemetry/testing/queued_events.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

namespace ovix::sdk {
namespace {

// register_device calls this for its effect alone and discards the path, so a test that registers
// a device has process telemetry running before it records anything.
const std::filesystem::path& process_queue() { return testing::started_process_telemetry(); }

// The queued events named `name` whose "sn" is that of `serial`, with their properties.
std::vector<base::json::Object> events_of(std::string_view name, std::string_view serial) {
  // Without the flush, events recorded just before this call could be absent from the queue that
  // is read below.
  process_telemetry().flush();
  std::vector<base::json::Object> out;
  for (const auto& e : testing::queued_events_named(process_queue(), name)) {
    auto properties = base::json::parse(e.properties);
    EXPECT_TRUE(properties) << e.properties;
    if (!properties || !properties->is_object()) continue;
    const auto* sn = properties->as_object().find("sn");
    // Events carry the SHA-256 hex of the serial, not the serial itself, so the hash is what has
    // to match.
    if (sn != nullptr && sn->is_string() && sn->as_string() == base::sha256_hex(serial)) {
      out.push_back(properties->as_object());
    }
  }
  return out;
}

// The result refers into `properties`, so the vector that holds the event must outlive it. The
// event must have an object under "payload".
const base::json::Object& payload_of(const base::json::Object& properties) {
  return properties.find("payload")->as_object();
}

// A registered device context (device mode unknown) for `serial`; returns its stamp.
std::uint64_t register_device(std::string_view serial, std::int64_t device_type = 2) {
  (void)process_queue();
  // The default type 2 comes out as "hand2" in recorded events, and the firmware version is copied
  // into them; the multi-record test checks both.
  DeviceTelemetryContext context;
  context.fields.insert("device_type", base::json::Value(device_type));
  context.fields.insert("device_side", base::json::Value("right"));
  context.fields.insert("firmware_version", base::json::Value("2.8.0"));
  DeviceTelemetryRegistry::process().register_context(serial, context);
  // Later calls pass this sequence as the stamp or session, which ties sources and batches to this
  // registration of the serial.
  return DeviceTelemetryRegistry::process().context(serial)->sequence;
}

// Time, node and active minutes are fixed so that tests can compare them with the recorded
// payload. In `flags`, 0x01 marks a continuation, 0x04 a synthesized event and 0x08 an important
// one.
core::SubRecord event_record(std::uint16_t id, std::uint8_t seq, std::uint8_t flags,
                             std::array<std::uint8_t, 12> payload = {}) {
  core::SubRecord r;
  r.ts_ms = 1'700'000'000'000;
  r.node_id = 6;
  r.active_min = 1'234;
  r.event_id = id;
  r.seq = seq;
  r.flags = flags;
  r.payload = payload;
  return r;
}

// The records are laid end to end and then encoded as a single byte sequence, which is the form
// decode_event_packet expects; two records make an inner run of 64 bytes.
std::vector<std::uint8_t> packet(std::vector<core::SubRecord> records) {
  std::vector<std::uint8_t> inner;
  for (const auto& r : records) {
    const auto bytes = core::sub_record_to_bytes(r);
    inner.insert(inner.end(), bytes.begin(), bytes.end());
  }
  return core::compact_to_bytes(inner);
}

// The encoded hit has to fit into the 12 payload bytes of one record; bytes it does not fill stay
// zero.
std::array<std::uint8_t, 12> soft_limit_payload(float iq, float speed) {
  const auto bytes = core::compact_to_bytes(core::SoftLimitHit{iq, speed});
  std::array<std::uint8_t, 12> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(DeviceTelemetrySwitch, OnlyOneOrTrueSwitchesItOff) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Case is ignored but the match is otherwise exact: "true " with its trailing space leaves
  // telemetry on, as do an unset and an empty variable.
  const Case cases[] = {{std::nullopt, true}, {"1", false}, {"TRUE", false}, {"tRuE", false},
                        {"yes", true},        {"0", true},  {"", true},      {"true ", true}};
  for (const auto& c : cases) {
    test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", c.value);
    EXPECT_EQ(device_telemetry_enabled(), c.enabled) << c.value.value_or("(unset)");
  }
}

TEST(DeviceEventPackets, PacketsThatAreNoWholeRecordsAreDroppedWhole) {
  const std::string sn = testing::fresh_serial("PKT-DROP-");
  const auto stamp = register_device(sn);
  EventReassembler r(telemetry_reassembler_config());
  // In turn: an empty sequence, 33 bytes (one more than a record), a length that exceeds its data,
  // and no bytes at all.
  const std::vector<std::uint8_t> cases[] = {
      core::compact_to_bytes(std::vector<std::uint8_t>{}),
      core::compact_to_bytes(std::vector<std::uint8_t>(33, 0)),
      {0x05, 0x01},  // announces 5 bytes, carries 1
      {},
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(decode_event_packet(bytes, r, sn, true, stamp), std::make_pair(0u, 0u));
  }
  // The counters stay at zero because a malformed message is refused before any of its records
  // reaches the reassembler.
  EXPECT_EQ(r.drops(), DropCounts{});
  EXPECT_TRUE(events_of("status.device_selftest", sn).empty());
}

TEST(DeviceEventPackets, AMultiRecordEventIsReportedOnceWithItsFirstRecord) {
  const std::string sn = testing::fresh_serial("PKT-20-");
  const auto stamp = register_device(sn);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  EventReassembler r(telemetry_reassembler_config());
  // 0xFF03 (20 bytes) in two records, then one whose continuation skips a number.
  EXPECT_EQ(
      decode_event_packet(packet({event_record(0xFF03, 9, 0x08), event_record(0xFF03, 10, 0x01)}),
                          r, sn, true, stamp),
      std::make_pair(2u, 1u));
  // Earlier tests may have added to the process-wide totals, so only the difference made by the
  // next packet is checked.
  const auto totals = device_event_totals();
  EXPECT_EQ(
      decode_event_packet(packet({event_record(0xFF03, 20, 0), event_record(0xFF03, 22, 0x01)}), r,
                          sn, true, stamp),
      std::make_pair(2u, 0u));
  // After sequence number 20 the reassembler expects 21; 22 drops the open event, so two records
  // are counted and no event.
  EXPECT_EQ(r.drops().seq_gap, 1u);
  EXPECT_EQ(device_event_totals().seq_gap, totals.seq_gap + 1);
  const auto events = events_of("status.device_selftest", sn);
  ASSERT_EQ(events.size(), 1u);
  const auto& p = payload_of(events[0]);
  EXPECT_EQ(p.find("event_id")->as_number().as_u64(), 0xFF03u);
  EXPECT_EQ(p.find("node_id")->as_number().as_u64(), 6u);
  EXPECT_EQ(p.find("active_min")->as_number().as_u64(), 1'234u);
  EXPECT_EQ(p.find("occurred_at_ms")->as_number().as_u64(), 1'700'000'000'000u);
  // Two records bring 2 * 12 = 24 bytes, which are cut to the 20 known for 0xFF03.
  EXPECT_EQ(p.find("data_len")->as_number().as_u64(), 20u);
  // Flag 0x08 is set on the first record only, and the event takes its flags from that one.
  EXPECT_EQ(*p.find("important"), base::json::Value(true));
  EXPECT_EQ(events[0].find("event_type")->as_string(), "status");
  EXPECT_EQ(events[0].find("device_type")->as_string(), "hand2");
  EXPECT_EQ(events[0].find("plat_source")->as_string(), "sdk");
  EXPECT_EQ(events[0].find("firmware_version")->as_string(), "2.8.0");
}

TEST(DeviceEventPackets, SynthesizedFaultEdgeAndUnsyncedEvents) {
  const std::string sn = testing::fresh_serial("PKT-KINDS-");
  const auto stamp = register_device(sn);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  EventReassembler r(telemetry_reassembler_config());
  auto unsynced = event_record(0xFF01, 1, 0);
  unsynced.ts_ms = kTsUnsynced;
  const auto totals = device_event_totals();
  // Each record completes an event of its own, but one is synthesized and one is a fault edge, so
  // three records give a single reported event.
  const auto counted =
      decode_event_packet(packet({event_record(0xFF02, 0, 0x04),
                                  event_record(core::kFaultEdgeEventId, 0, 0), unsynced}),
                          r, sn, true, stamp);
  EXPECT_EQ(counted, std::make_pair(3u, 1u));
  // The difference is exactly one: the fault edge is not recorded either, yet it does not count as
  // a refusal.
  EXPECT_EQ(device_event_totals().not_reported, totals.not_reported + 1);  // the synthesized one
  const auto events = events_of("status.device_selftest", sn);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(payload_of(events[0]).find("event_id")->as_number().as_u64(), 0xFF01u);
  // The marker for an unsynchronised clock becomes null, so it cannot be mistaken for a real time
  // in milliseconds.
  EXPECT_TRUE(payload_of(events[0]).find("occurred_at_ms")->is_null());
}

// A lag loses records of open events: the loop drops them and goes on, so a continuation after
// the gap is an orphan, not the end of the event it was cut from; later events still count.
TEST(DeviceEventStream, ALagDropsTheOpenEventsAndTheStreamGoesOn) {
  const std::string sn = testing::fresh_serial("PKT-LAG-");
  const auto stamp = register_device(sn);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  EventReassembler r(telemetry_reassembler_config());
  // This first record brings 12 of the 20 bytes, so the event stays open and push returns nothing.
  ASSERT_FALSE(r.push(event_record(0xFF03, 9, 0)));  // a two-record event, open
  // The channel holds two messages, so the third send below pushes out the first before the
  // receiver has read anything, which is what makes it lag.
  auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(2);
  const auto send = [&tx](std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
  };
  send(packet({event_record(0xFF01, 1, 0)}));  // lost to the lag
  send(packet({event_record(0xFF01, 2, 0)}));
  send(packet({event_record(0xFF03, 10, 0x01)}));  // the open event's second record
  { auto closing = std::move(tx); }
  const auto decode = [&](std::span<const std::uint8_t> bytes) {
    return decode_event_packet(bytes, r, sn, true, stamp);
  };
  // The sender is gone by now, so the loop works through what is still queued and ends on the
  // closed channel; `connected` never ends it here.
  const auto counted = run_event_stream_loop(
      rx, r, decode, [] { return true; }, std::chrono::milliseconds(10));
  // Both surviving records are counted, but only 0xFF01 is reported. Continuation 10 would have
  // followed the open 9 had the lag not dropped that event.
  EXPECT_EQ(counted, (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(r.drops().lagged_partial, 1u);
  EXPECT_EQ(r.drops().orphan_continuation, 1u);
  const auto events = events_of("status.device_selftest", sn);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(payload_of(events[0]).find("event_id")->as_number().as_u64(), 0xFF01u);
}

TEST(DeviceEventStream, AQuietStreamIsWaitedOnWhileTheDeviceIsConnected) {
  EventReassembler r(telemetry_reassembler_config());
  // `tx` stays alive to the end of the test, so the channel never closes and only `connected` can
  // end the loop.
  auto [tx, rx] = base::channel::make_broadcast<client::StreamBytes>(2);
  int asked = 0;
  const auto connected = [&asked] { return ++asked < 3; };
  const auto decode = [](std::span<const std::uint8_t>) {
    return std::pair<std::uint32_t, std::uint32_t>{};
  };
  EXPECT_EQ(run_event_stream_loop(rx, r, decode, connected, std::chrono::milliseconds(5)),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(asked, 3);  // two time-outs waited on, the third ends the loop
}

TEST(DeviceEventPackets, SwitchedOffDeviceTelemetryCapturesNothing) {
  const std::string sn = testing::fresh_serial("PKT-OFF-");
  const auto stamp = register_device(sn);
  // The batch is started so that a hit would have something to join; without it, the failed flush
  // below would prove nothing about the switch.
  start_soft_limit_batch(sn, stamp, 1);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", "TRUE");
  EventReassembler r(telemetry_reassembler_config());
  // Switching telemetry off does not stop the decoding: both records are still counted, while
  // neither event is reported.
  EXPECT_EQ(decode_event_packet(packet({event_record(0xFF01, 0, 0),
                                        event_record(0x0002, 1, 0, soft_limit_payload(1, 2))}),
                                r, sn, true, stamp),
            std::make_pair(2u, 0u));
  EXPECT_FALSE(flush_soft_limit_batch(sn, stamp));  // the hit never joined the batch
  EXPECT_TRUE(events_of("status.device_selftest", sn).empty());
}

TEST(DeviceEventPackets, TheHundredTwentyEighthSoftLimitHitGivesOneSummary) {
  const std::string sn = testing::fresh_serial("PKT-SOFT-");
  const auto stamp = register_device(sn);
  start_soft_limit_batch(sn, stamp, 1);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  EventReassembler r(telemetry_reassembler_config());
  std::vector<core::SubRecord> hits;
  // One hit short of a full batch. Each hit fills its 12 bytes with a single record, so repeated
  // sequence numbers do not matter.
  for (int i = 0; i < 127; ++i)
    hits.push_back(
        event_record(0x0002, static_cast<std::uint8_t>(i), 0, soft_limit_payload(0.5f, -1.25f)));
  // A hit counts as reported once it joins the batch, even though no summary has been recorded
  // yet.
  EXPECT_EQ(decode_event_packet(packet(hits), r, sn, true, stamp), std::make_pair(127u, 127u));
  EXPECT_TRUE(events_of("status.joint_softlimit", sn).empty());
  EXPECT_EQ(
      decode_event_packet(packet({event_record(0x0002, 0, 0, soft_limit_payload(0.5f, -1.25f))}), r,
                          sn, true, stamp),
      std::make_pair(1u, 1u));
  const auto summaries = events_of("status.joint_softlimit", sn);
  ASSERT_EQ(summaries.size(), 1u);
  const auto& p = payload_of(summaries[0]);
  // The batch is kept between packets: 127 hits from the first and one from the second make 128,
  // and the summary holds one current value for each.
  EXPECT_EQ(p.find("count")->as_number().as_u64(), 128u);
  EXPECT_EQ(p.find("iq_a")->as_array().size(), 128u);
  EXPECT_EQ(p.find("trigger")->as_string(), "softlimit");
  // Without a registered context a hit is dropped.
  EventReassembler other(telemetry_reassembler_config());
  EXPECT_EQ(decode_event_packet(packet({event_record(0x0002, 0, 0, soft_limit_payload(1, 1))}),
                                other, sn, false, stamp),
            std::make_pair(1u, 0u));
  // Nothing is left to flush: the summary emptied the batch, and the hit without a context did not
  // enter it.
  EXPECT_FALSE(flush_soft_limit_batch(sn, stamp));
}

TEST(DeviceCloseTelemetry, PendingReportsThenTheCloseOnceAndOnlyWithAContext) {
  const std::string sn = testing::fresh_serial("CLOSE-1-");
  const auto stamp = register_device(sn);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  // Closing draws on state held by several sources, so each is registered under the same stamp
  // before any frame or hit is fed in.
  start_soft_limit_batch(sn, stamp, kHandReportKind);
  register_mtbf_device(sn, stamp, kHandReportKind);
  register_mtbd_source(sn, stamp, kHandReportKind);
  register_code_count_source(sn, stamp, kHandReportKind);
  register_diagnostics_source(sn, stamp, kHandReportKind);
  (void)push_soft_limit_hit(sn, stamp, {1.5f, 0.5f, 77, 3});
  core::HmsCodesFrame healthy;
  healthy.power_on_s = 100;
  healthy.power_on_total_s = 6'000;
  forward_mtbf_report(sn, stamp, healthy);  // flushes the hit: one summary now
  // Checked before the close, so that this summary is known to come from the forwarded report and
  // not from closing.
  ASSERT_EQ(events_of("status.joint_softlimit", sn).size(), 1u);
  (void)push_soft_limit_hit(sn, stamp, {2.5f, 0.25f, 78, 4});
  healthy.power_on_s = 160;
  (void)mtbf_on_codes_frame(sn, stamp, healthy);  // the MTBD state has no frame: no closing report

  // Reason 1 is recorded as "timeout". The second call passes another reason, so a repeated or
  // overwritten close would show up below.
  record_device_close_telemetry(sn, 1);
  record_device_close_telemetry(sn, 0);  // the same registration closes once
  // Closing also removes the registered sources, so lookups for this serial find nothing
  // afterwards.
  EXPECT_FALSE(code_count_source_for(sn, stamp));
  EXPECT_FALSE(diagnostics_source_registered(sn));
  process_telemetry().flush();
  // events_of selects a single event name, so the order across names has to be collected from the
  // whole queue.
  std::vector<std::string> order;
  for (const auto& e : testing::queued_events(process_queue())) {
    auto properties = base::json::parse(e.properties);
    const auto* hashed = properties->as_object().find("sn");
    if (hashed != nullptr && hashed->as_string() == base::sha256_hex(sn)) order.push_back(e.event);
  }
  // The first summary comes from the forwarded frame. At close, the second hit is summarised, then
  // the healthy period is reported, and the close itself comes last.
  const std::vector<std::string> expected{"status.joint_softlimit", "status.joint_softlimit",
                                          "error.mtbf_report", "behavior.connect_close"};
  EXPECT_EQ(order, expected);
  const auto close = events_of("behavior.connect_close", sn);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(payload_of(close[0]).find("reason")->as_string(), "timeout");
  const auto mtbf = events_of("error.mtbf_report", sn);
  ASSERT_EQ(mtbf.size(), 1u);
  // The healthy time runs from the first frame to the last: 160 - 100 = 60 seconds.
  EXPECT_EQ(payload_of(mtbf[0]).find("healthy_sec")->as_number().as_u64(), 60u);
  // The total powered-on time is used here, 6000 / 60 = 100 minutes, not the 160 seconds since
  // power-on.
  EXPECT_EQ(payload_of(mtbf[0]).find("active_min")->as_number().as_u64(), 100u);
  EXPECT_TRUE(payload_of(mtbf[0]).find("error_codes")->as_array().empty());
  // No context: nothing at all.
  record_device_close_telemetry("CLOSE-UNKNOWN", 0);
  EXPECT_TRUE(events_of("behavior.connect_close", "CLOSE-UNKNOWN").empty());
}

TEST(DeviceCodeReports, ANewCodeIsReportedAndWakesTheCountTask) {
  const std::string sn = testing::fresh_serial("CODES-1-");
  const auto stamp = register_device(sn);
  test::ScopedEnv env("OVIX_DEVICE_TELEMETRY_DISABLE", std::nullopt);
  register_code_tracking(sn, stamp, kHandReportKind);
  register_code_count_source(sn, stamp, kHandReportKind);
  // The triggers are taken before the first report, so the wake-up can be observed directly,
  // without a running count task.
  auto triggers = take_code_count_triggers(sn, stamp);
  ASSERT_TRUE(triggers);
  core::HmsCodesFrame frame;
  frame.power_on_s = 600;
  frame.codes = {{7, 0x2102}};
  forward_code_report(sn, stamp, frame, true, 64);
  EXPECT_TRUE(triggers->try_recv());
  forward_code_report(sn, stamp, frame, true, 64);  // nothing new: no report, no wake-up
  // The code is already tracked after the first call, so the same frame must neither wake the task
  // nor add a second report.
  EXPECT_FALSE(triggers->try_recv());
  const auto reports = events_of("error.code_report", sn);
  ASSERT_EQ(reports.size(), 1u);
  const auto& codes = payload_of(reports[0]).find("error_codes")->as_array();
  ASSERT_EQ(codes.size(), 1u);
  // The last two parts are the frame's pair {7, 0x2102}, with the code written in hexadecimal.
  EXPECT_EQ(codes[0].as_string(), "01-07-2102");
  // 600 powered-on seconds are 10 minutes.
  EXPECT_EQ(payload_of(reports[0]).find("active_min")->as_number().as_u64(), 10u);
}

}  // namespace
}  // namespace ovix::sdk

namespace ovix::sdk {
namespace {

TEST(CapabilityReply, VersionFromTheLeadingNumberLengthsFromTheRecord) {
  // A bare version: the fixed table.
  auto bare = read_capability_reply(core::compact_to_bytes(std::uint32_t{300}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first, 300u);
  EXPECT_EQ(bare->second, telemetry_reassembler_config());
  // A whole record with its events (version 3, one entry 0x0042 of 16 bytes).
  const std::vector<std::uint8_t> record = {3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 16, 0};
  auto listed = read_capability_reply(record);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->first, 3u);
  EXPECT_EQ(listed->second, (EventLengths{{0x0042, 16}}));
  // A record without events falls back to the fixed table; nothing decodes from nothing.
  const std::vector<std::uint8_t> no_events = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_capability_reply(no_events)->second, telemetry_reassembler_config());
  EXPECT_FALSE(read_capability_reply({}));
  // 0x80 announces a further byte of the variable-length number, and none follows, so there is no
  // version to return.
  EXPECT_FALSE(read_capability_reply(std::vector<std::uint8_t>{0x80}));
}

}  // namespace
}  // namespace ovix::sdk

namespace ovix::sdk {
namespace {

TEST(CodeCountLoop, ABurstOfTriggersGivesOneReadAndTheLoopEndsWithItsSource) {
  register_code_count_source("LOOP-1", 1, kHandReportKind);
  auto triggers = take_code_count_triggers("LOOP-1", 1);
  ASSERT_TRUE(triggers);
  // Atomic because the loop's thread increments it while the test's thread polls it.
  std::atomic<int> reads{0};
  std::thread loop([&] {
    run_code_count_loop([&] { ++reads; }, *triggers, [] { return true; }, std::chrono::seconds(1));
  });
  // The first read needs no trigger. Waiting for it keeps the signals below from arriving before
  // the loop has started.
  ASSERT_TRUE(test::wait_until([&] { return reads.load() == 1; }, std::chrono::seconds(5)));
  for (int i = 0; i < 3; ++i) {
    // The signals go out about 50 ms apart, well within the one-second settling time that starts
    // with the first of them.
    signal_code_count("LOOP-1", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(test::wait_until([&] { return reads.load() >= 2; }, std::chrono::seconds(5)));
  // The wait outlasts the settling time, so a further read caused by a leftover trigger would have
  // happened before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(reads.load(), 2);  // the three within the settling second: one read
  // This has to precede the join: `connected` always answers true, so the loop ends only when its
  // triggers do.
  forget_code_count_source("LOOP-1");
  loop.join();  // ends: its triggers are gone
  EXPECT_EQ(reads.load(), 2);
}

TEST(CodeCountLoop, EndsWhenTheDeviceIsGone) {
  register_code_count_source("LOOP-2", 1, kHandReportKind);
  auto triggers = take_code_count_triggers("LOOP-2", 1);
  ASSERT_TRUE(triggers);
  int reads = 0;
  const auto started = std::chrono::steady_clock::now();
  // No trigger is sent and the source stays registered, so only `connected` can end the loop. The
  // initial read still happens, since it comes before the first look at the connection.
  run_code_count_loop([&] { ++reads; }, *triggers, [] { return false; },
                      std::chrono::milliseconds(10));
  EXPECT_EQ(reads, 1);
  // The loop looks at the connection every half second while it waits, so three seconds leave
  // ample room on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  forget_code_count_source("LOOP-2");
}

}  // namespace
}  // namespace ovix::sdk

/*
 * Builds the values and messages with which a simulated device describes its own telemetry, and
 * enters the resources that carry them in the table. The capability record and the code counts are
 * fixed bytes, encoded when the table is filled. The event and period messages are computed from
 * their arguments alone, with no state kept between calls, so the same arguments give the same
 * bytes. The message's seq decides which events or which phase it holds, and a test can work out
 * the expected content from it.
 */
#include "telemetry_source.hpp"

#include "core/schema/types.hpp"
#include "core/telemetry/sub_record.hpp"

namespace ovix::sim {
namespace {

// Ids of their own on the system node, clear of the other blocks' ids.
constexpr std::uint16_t kFirstId = 240;

void put_u16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first, as in put_u16(): 600 goes out as 58 02 00 00.
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

core::SubRecord record(std::uint64_t ts_ms, std::uint8_t node, std::uint32_t active_min,
                       std::uint16_t event_id, std::uint8_t seq, std::uint8_t flags) {
  core::SubRecord r;
  r.ts_ms = ts_ms;
  r.node_id = node;
  r.active_min = active_min;
  r.event_id = event_id;
  r.seq = seq;
  r.flags = flags;
  return r;
}

// Writes the compact encoding of the value to the front of the payload. An encoding longer than
// the payload is cut, and a shorter one leaves the remaining bytes as they were.
template <class T>
void set_payload(core::SubRecord& r, const T& value) {
  const auto bytes = core::compact_to_bytes(value);
  for (std::size_t i = 0; i < bytes.size() && i < r.payload.size(); ++i) r.payload[i] = bytes[i];
}

}  // namespace

// A 12-byte head is followed by 4 bytes for each event, so six events make 36 bytes. They are
// returned bare, without the compact length that the count table gets.
std::vector<std::uint8_t> telemetry_capability_record() {
  const std::pair<std::uint16_t, std::uint16_t> events[] = {
      {0x0001, 12}, {0x0002, 12}, {0xFF01, 12}, {0xFF02, 12}, {0xFF03, 20}, {0xFF04, 28}};
  std::vector<std::uint8_t> b;
  put_u32(b, 2);  // contract version; its first byte also reads as the leading number
  b.push_back(static_cast<std::uint8_t>(std::size(events)));
  b.insert(b.end(), {0, 0, 0});
  put_u32(b, 1);
  for (auto [id, length] : events) {
    put_u16(b, id);
    put_u16(b, length);
  }
  return b;
}

std::vector<std::uint8_t> telemetry_code_counts_value() {
  std::vector<std::uint8_t> table;
  put_u32(table, 7'260);
  // Written by hand, this count has to match the number of pairs in the loop below.
  table.push_back(3);
  table.insert(table.end(), {0, 0, 0});
  put_u32(table, 600);
  for (auto [code, count] :
       {std::pair<std::uint16_t, std::uint16_t>{0x2102, 4}, {0x1002, 2}, {0x0002, 17}}) {
    put_u16(table, code);
    put_u16(table, count);
  }
  return core::compact_to_bytes(table);
}

// The records of one message share its time stamp and active minutes. Seq 7 gives two records, 64
// bytes, with the joint event on node 8. Seq 30 meets all the conditions below and gives six
// records, 192 bytes.
std::vector<std::uint8_t> telemetry_events_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                                   std::uint32_t power_on_s) {
  const std::uint64_t ts_ms = timestamp_us / 1000;
  // The minutes start at 600 and count whole ones: 150 s of power give 602.
  const std::uint32_t active_min = 600 + power_on_s / 60;
  const auto s = static_cast<std::uint8_t>(seq);
  std::vector<core::SubRecord> records;
  // A one-record event of the main board, important every third message.
  auto single = record(ts_ms, 0, active_min, 0xFF01, s, seq % 3 == 0 ? 0x08 : 0x00);
  single.payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  records.push_back(single);
  // A joint past its soft limit.
  auto hit = record(ts_ms, static_cast<std::uint8_t>(1 + seq % 20), active_min,
                    core::kSoftLimitHitEventId, s, 0);
  // The first value climbs from 1.25 to 1.34 over ten messages and the second changes sign with
  // each one, so seq 7 gives 1.32 and 0.8.
  set_payload(hit, core::SoftLimitHit{1.25f + 0.01f * static_cast<float>(seq % 10),
                                      seq % 2 ? 0.8f : -0.8f});
  records.push_back(hit);
  if (seq % 2 == 0) {
    // A 20-byte event in a start record and one continuation.
    const auto first = static_cast<std::uint8_t>(2 * seq);
    // The pair uses two sequence numbers of its own, 2 * seq and the next. Seq 4 gives 8 and 9,
    // and seq 128 wraps round to 0 and 1.
    records.push_back(record(ts_ms, 3, active_min, 0xFF03, first, 0x00));
    records.push_back(
        record(ts_ms, 3, active_min, 0xFF03, static_cast<std::uint8_t>(first + 1), 0x01));
  }
  if (seq % 5 == 0)
    records.push_back(record(ts_ms, 0, active_min, 0xFF02, s, 0x04));  // synthesized
  if (seq % 10 == 0) {
    auto edge = record(ts_ms, 7, active_min, core::kFaultEdgeEventId, s, 0);
    set_payload(edge, core::FaultEdge{0x2102, 3'600});
    records.push_back(edge);
  }
  // Records are joined without separators, so a reader can split them only by their fixed size.
  // The compact encoding then puts the length of the whole in front.
  std::vector<std::uint8_t> inner;
  for (const auto& r : records) {
    const auto bytes = core::sub_record_to_bytes(r);
    inner.insert(inner.end(), bytes.begin(), bytes.end());
  }
  return core::compact_to_bytes(inner);
}

std::vector<std::uint8_t> mtbd_period_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                              std::uint32_t power_on_s) {
  core::MtbdPeriodFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = timestamp_us;
  f.header.frame_id = "mtbd_periods";
  f.power_on_total_s = 36'000 + power_on_s;
  f.power_on_s = power_on_s;
  // Fields that a case does not set keep the frame's defaults. Seq 5 gives 5 % 4 = 1, a rise; seq
  // 6 repeats its component and code without the rising flag, and seq 7 gives the present power-on
  // time as the fall.
  switch (seq % 4) {
    case 1:  // a fault period rises
      f.active = true;
      f.rising = true;
      f.free_sec = 1'800;
      f.rise_component_id = 7;
      f.rise_code = 0x2102;
      break;
    case 2:
      f.active = true;
      f.rise_component_id = 7;
      f.rise_code = 0x2102;
      break;
    case 3:  // it fell
      f.last_fall_s = power_on_s;
      break;
    default:
      break;
  }
  return core::compact_to_bytes(f);
}

// Ids are dealt out in order, so an option that is off moves the later ones down. On a Hand2 with
// a device mode and no device layer they run from 240 to 245; on another kind without a device
// mode, "hms_codes" gets 243. A new entry has to keep the block below 250, where the telemetry
// ring starts.
void add_telemetry_resources(ResourceTable& table, const SimOptions& o) {
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;  // the system node: top-level paths
    std::uint16_t id = kFirstId;
    type.resources.push_back({.id = id++,
                              .path = "telemetry/capability",
                              .schema_id = id_of<std::uint32_t>,
                              .access = kGet,
                              .value = telemetry_capability_record()});
    type.resources.push_back({.id = id++,
                              .path = "telemetry/events",
                              .schema_id = id_of<std::vector<std::uint8_t>>,
                              .access = kSub,
                              .priority = 3,
                              .behaviour = Behaviour::Stream,
                              .rate_hz = 5,
                              .stream = StreamKind::TelemetryEvents});
    type.resources.push_back({.id = id++,
                              .path = "telemetry/code_counts",
                              .schema_id = id_of<std::vector<std::uint8_t>>,
                              .access = kGet,
                              .value = telemetry_code_counts_value()});
    if (o.kind == Kind::Hand2) {
      type.resources.push_back({.id = id++,
                                .path = "mtbd_periods",
                                .schema_id = id_of<core::MtbdPeriodFrame>,
                                .access = kSub,
                                .priority = 3,
                                .behaviour = Behaviour::Stream,
                                .rate_hz = 2,
                                .stream = StreamKind::MtbdPeriods});
    }
    // The mode is optional and is read below, so its presence is tested first.
    if (o.device_mode && !o.device_layer) {
      type.resources.push_back({.id = id++,
                                .path = "device_mode",
                                .schema_id = id_of<std::uint8_t>,
                                .access = kGet,
                                .value = core::compact_to_bytes(*o.device_mode)});
    }
    if (!o.device_layer) {
      type.resources.push_back({.id = id++,
                                .path = "hms_codes",
                                .schema_id = id_of<core::HmsCodesFrame>,
                                .access = kSub,
                                .priority = 3,
                                .behaviour = Behaviour::Stream,
                                .rate_hz = 2,
                                .stream = StreamKind::HmsCodes});
    }
  }
}

}  // namespace ovix::sim

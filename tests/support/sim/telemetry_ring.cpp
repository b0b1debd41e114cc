/*
 * Serves a device's telemetry ring to a host that copies it window by window. The ring's bytes are
 * built once in the constructor, and the head reports their count together with the snapshot's
 * sid. A SET stores the wanted window in request_, and the chunk GET that follows answers from it,
 * so a chunk read before a SET gives the device-error status. Faults from the options act when a
 * chunk is read, some of them by comparing the chunk count with a limit. An invalidated snapshot
 * moves sid_ on, and the host has to read the head again to learn the new one.
 */
#include "telemetry_ring.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/compact/compact.hpp"
#include "core/telemetry/sub_record.hpp"

namespace ovix::sim {
namespace {

constexpr std::size_t kRecord = 34;
constexpr std::uint16_t kFirstRingId = 250;  // after the telemetry block's own ids
constexpr std::uint8_t kOk = 0x01;
constexpr std::uint8_t kPlain = 0x00;
constexpr std::uint8_t kOffsetOutOfRange = 0xFD;
constexpr std::uint8_t kInvalidated = 0xFE;
constexpr std::uint8_t kDeviceError = 0xFF;

void put_le(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// Node type 1 alone gets the three entries. The id counter runs on past the loop, so the head has
// 250, the chunk 251 and the chunk request 252; reordering the entries renumbers them.
void add_telemetry_ring_resources(ResourceTable& table) {
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;
    std::uint16_t id = kFirstRingId;
    for (const char* path : {"telemetry/head", "telemetry/chunk"}) {
      type.resources.push_back({.id = id++,
                                .path = path,
                                .schema_id = id_of<std::vector<std::uint8_t>>,
                                .access = kGet,
                                .behaviour = Behaviour::TelemetryRing});
    }
    type.resources.push_back({.id = id++,
                              .path = "telemetry/chunk_req",
                              .schema_id = id_of<std::vector<std::uint8_t>>,
                              .access = kSet,
                              .behaviour = Behaviour::TelemetryRing});
  }
}

// The content depends on the options alone, so a test can build the same bytes and compare. With
// 100 bytes asked for, 100 / 34 gives 2 records in 68 bytes, and 32 zero bytes follow.
std::vector<std::uint8_t> TelemetryRing::ring_bytes(const RingOptions& options) {
  std::vector<std::uint8_t> out;
  const std::uint32_t records = options.bytes / kRecord;
  out.reserve(options.bytes);
  for (std::uint32_t i = 0; i < records; ++i) {
    core::SubRecord r;
    r.ts_ms = 1'766'000'000'000ull + 1'000ull * i;
    r.node_id = 0;
    r.active_min = 600 + i;
    r.event_id = 0xFF01;
    r.seq = static_cast<std::uint8_t>(i);
    r.flags = i % 3 == 2 ? 0x00 : 0x08;  // two of three important
    for (std::size_t k = 0; k < r.payload.size(); ++k)
      r.payload[k] = static_cast<std::uint8_t>(i + k);
    const auto bytes = core::sub_record_to_bytes(r);
    const bool bad = std::find(options.bad_markers.begin(), options.bad_markers.end(), i) !=
                     options.bad_markers.end();
    // The first 8 bytes are the time stamp, the 2-byte marker goes behind it and the other 24
    // bytes follow, which makes 34.
    out.insert(out.end(), bytes.begin(), bytes.begin() + 8);
    put_le(out, bad ? 23 : 24, 2);
    out.insert(out.end(), bytes.begin() + 8, bytes.end());
  }
  out.resize(options.bytes, 0);
  return out;
}

TelemetryRing::TelemetryRing(const RingOptions& options,
                             std::function<void(const std::string&)> trace)
    : options_(options), trace_(std::move(trace)), ring_(ring_bytes(options)) {}

std::optional<std::vector<std::uint8_t>> TelemetryRing::get(const SimResource& res) {
  if (res.behaviour != Behaviour::TelemetryRing) return std::nullopt;
  if (res.path == "telemetry/head") {
    std::vector<std::uint8_t> head;
    put_le(head, sid_, 4);
    put_le(head, ring_.size(), 4);
    // The two fields take 8 bytes; a larger head_size adds zeros and a smaller one cuts into them.
    head.resize(options_.head_size, 0);
    trace_(fmt::format(R"({{"ring_head":{{"sid":{},"byte_count":{}}}}})", sid_, ring_.size()));
    return core::compact_to_bytes(head);
  }
  if (res.path == "telemetry/chunk") return core::compact_to_bytes(chunk());
  return std::nullopt;
}

std::chrono::milliseconds TelemetryRing::answer_delay(const SimResource& res) const {
  if (res.behaviour != Behaviour::TelemetryRing || res.path != "telemetry/chunk")
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(options_.slow_ms);
}

std::optional<std::uint16_t> TelemetryRing::set(const SimResource& res,
                                                std::span<const std::uint8_t> body) {
  if (res.behaviour != Behaviour::TelemetryRing) return std::nullopt;
  // Sid and offset take 4 bytes each and the length 2, low byte first. The window itself is not
  // checked here: chunk() does that and reports it in its status byte.
  if (body.size() != 10) return std::uint16_t{2};  // invalid argument
  request_ =
      Request{le32(body, 0), le32(body, 4), static_cast<std::uint16_t>(body[8] | body[9] << 8)};
  trace_(fmt::format(R"({{"ring_chunk_req":{{"sid":{},"offset":{},"length":{}}}}})", request_->sid,
                     request_->offset, request_->length));
  return std::uint16_t{0};
}

std::vector<std::uint8_t> TelemetryRing::chunk() {
  // Counted before any check, so a GET without a request also uses up one of the answers that the
  // fault limits below count.
  ++chunks_;
  if (!request_) return {kDeviceError};
  const Request asked = *request_;
  if (chunks_ <= options_.invalidate) {
    ++sid_;  // a new snapshot: the export starts again from its head
    return {kInvalidated};
  }
  if (options_.offset_out) return {kOffsetOutOfRange};
  if (options_.device_error) return {kDeviceError};
  if (asked.sid != sid_) return {kInvalidated};
  // The length is compared with what is left behind the offset, so no sum can overflow. In a ring
  // of 100 bytes, offset 90 with length 20 fails because only 10 are left.
  if (asked.offset > ring_.size() || ring_.size() - asked.offset < asked.length)
    return {kOffsetOutOfRange};
  const auto first = ring_.begin() + asked.offset;
  std::vector<std::uint8_t> out;
  if (options_.no_echo) {
    out.push_back(kPlain);
  } else {
    // Another export's window while the foreign echoes last: the next window's offset.
    const bool foreign = chunks_ <= options_.invalidate + options_.foreign;
    out.push_back(kOk);
    put_le(out, asked.sid, 4);
    put_le(out, foreign ? asked.offset + asked.length : asked.offset, 4);
    put_le(out, asked.length, 2);
  }
  out.insert(out.end(), first, first + asked.length);
  return out;
}

}  // namespace ovix::sim

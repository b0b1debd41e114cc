/*
 * Registers the tactile nodes, answers requests on them, and encodes the fingertip sensors' force
 * messages and layout records. Node id minus 121 is the finger index: add_tactile_resources
 * numbers the nodes that way and TactileModules maps them back. Actions only store deadlines in a
 * module, which later GETs compare with the clock, so no timer runs. The layout record and the
 * force message must agree on digest, point order and byte layout, since one describes the other.
 * FingertipInfoRecords holds the record's chunks from ask() until push() takes them.
 */
#include "tactile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace ovix::sim {
namespace {

// The fingertip nodes follow the joint nodes (101-120); their node type follows the joints' (6).
constexpr std::uint16_t kFirstTactileNode = 121;
constexpr std::uint8_t kTactileNodeType = 7;

// Resource ids of the tactile node type.
constexpr std::uint16_t kCalibrate = 1;
constexpr std::uint16_t kQueryStatus = 2;
constexpr std::uint16_t kState = 3;
constexpr std::uint16_t kType = 4;

constexpr std::uint16_t kNodeOffline = 21;  // the device's status for a node off the bus
// Given as the module's state while a status query is still running, in place of idle or
// calibrating.
constexpr std::uint8_t kPending = 255;

bool offline(const SimOptions& o, std::size_t finger) {
  return std::find(o.tactile_offline.begin(), o.tactile_offline.end(), finger) !=
         o.tactile_offline.end();
}

}  // namespace

void add_tactile_resources(ResourceTable& table, const SimOptions& o) {
  // Masks of what answers on the bus: bit f of "tactile_online" for finger f's module; in
  // "node_online" five nodes per finger, four joints and the fingertip (bit 5f + 4).
  std::uint16_t tactile_mask = 0;
  std::uint32_t node_mask = 0;
  // With every module present the masks are 0x1F and 0x1FFFFFF. Taking finger 2 off the bus clears
  // bit 2 of the first and bit 14 of the second, giving 0x1B and 0x1FFBFFF.
  for (std::size_t f = 0; f < 5; ++f) {
    node_mask |= 0x0Fu << (5 * f);
    if (offline(o, f)) continue;
    tactile_mask |= static_cast<std::uint16_t>(1u << f);
    node_mask |= 1u << (5 * f + 4);
  }
  // Applied after the loop so that it can also clear joint bits set there; "tactile_online" is not
  // affected.
  for (const unsigned bit : o.bundle.offline_bits) node_mask &= ~(1u << bit);
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;  // the system node: top-level paths
    if (o.tactile_online_resource) {
      type.resources.push_back({.id = 300,
                                .path = "tactile_online",
                                .schema_id = id_of<std::uint16_t>,
                                .access = kGet,
                                .value = core::compact_to_bytes(tactile_mask)});
    }
    type.resources.push_back({.id = 301,
                              .path = "node_online",
                              .schema_id = id_of<std::uint32_t>,
                              .access = kGet,
                              .value = core::compact_to_bytes(node_mask)});
  }

  SimNodeType tactile{kTactileNodeType, {}};
  tactile.resources.push_back({.id = kCalibrate,
                               .path = "tactile_calibrate",
                               .schema_id = 0,
                               .access = kExec,
                               .behaviour = Behaviour::Tactile});
  tactile.resources.push_back({.id = kQueryStatus,
                               .path = "tactile_query_status",
                               .schema_id = 0,
                               .access = kExec,
                               .behaviour = Behaviour::Tactile});
  tactile.resources.push_back({.id = kState,
                               .path = "tactile_state",
                               .schema_id = id_of<std::uint8_t>,
                               .access = kGet,
                               .behaviour = Behaviour::Tactile});
  tactile.resources.push_back({.id = kType,
                               .path = "tactile_type",
                               .schema_id = id_of<std::uint8_t>,
                               .access = kGet,
                               .behaviour = Behaviour::Tactile});
  // Appended only after the loop over table.types, since growing that vector inside the loop would
  // invalidate its iterators.
  table.types.push_back(std::move(tactile));
  // The ids run from 121 to 125 in finger order, which module_of relies on.
  for (std::uint16_t f = 0; f < 5; ++f) {
    table.nodes.push_back({static_cast<std::uint16_t>(kFirstTactileNode + f), kTactileNodeType,
                           std::string(kFingers[f]) + "/tactile"});
  }
}

void add_glove_tactile_resources(ResourceTable& table) {
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;  // the system node: top-level paths
    // About 3 KB a frame: it travels in fragments.
    type.resources.push_back({.id = 310,
                              .path = "tactile",
                              .schema_id = id_of<core::TactileFrame>,
                              .access = kSub,
                              .priority = 1,
                              .behaviour = Behaviour::Stream,
                              .rate_hz = 50,
                              .rate_controllable = true,
                              .stream = StreamKind::GloveTactile});
  }
}

// The finger sits in the low bits and `changed` swaps the base, so no two digests coincide: finger
// 3 has 0x51A70003, then 0x51A80003.
std::uint32_t fingertip_info_digest(std::size_t finger, bool changed) {
  return (changed ? 0x51A80000u : 0x51A70000u) + static_cast<std::uint32_t>(finger);
}

// The motion depends on `seq` and `finger` alone, so equal arguments give equal bytes. The payload
// is 16 points of 6 bytes and a 13-byte aggregate, 109 bytes in all. `finger` indexes kFingers and
// must be 0 to 4.
std::vector<std::uint8_t> fingertip_force_message(std::size_t finger, std::uint32_t seq,
                                                  std::uint64_t timestamp_us, bool changed,
                                                  bool short_payload) {
  constexpr std::size_t kPoints = 16;
  constexpr double kPi = 3.14159265358979323846;
  // One turn in 2 s at the stream's 50 Hz, whatever the rate a client asked for.
  const double angle =
      2.0 * kPi * (static_cast<double>(seq % 100) / 100.0 + 0.25 * static_cast<double>(finger));
  // In grid steps, 1.5 is the middle of columns 0 to 3, and a radius of 1.1 keeps the centre
  // between 0.4 and 2.6, within the pad. Fingers 0 and 4 are a whole turn apart, so they share
  // this position and differ only in swell.
  const double cx = 1.5 + 1.1 * std::cos(angle);
  const double cy = 1.5 + 1.1 * std::sin(angle);
  // How hard the press is: it swells and fades over 3 s, up to most of the normalized scale.
  const double swell =
      2.0 * kPi * (static_cast<double>(seq % 150) / 150.0 + 0.2 * static_cast<double>(finger));
  // The sine runs from -1 to 1, so depth runs from 0.02 to 0.14.
  const double depth = 0.02 + 0.06 * (1.0 + std::sin(swell));
  std::vector<std::uint8_t> payload;
  payload.reserve(kPoints * 6 + 13);
  // Low byte first: 0.1 becomes 100 and goes out as 64 00 in hex, while -0.02 becomes -20 and goes
  // out as EC FF.
  const auto put16 = [&](double normalized) {
    const auto raw =
        static_cast<std::int16_t>(std::lround(std::clamp(normalized, -1.0, 1.0) * 1000.0));
    const auto bits = static_cast<std::uint16_t>(raw);
    payload.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(bits >> 8));
  };
  // The shifts put the low byte first whatever the host's byte order; memcpy reads the float's
  // bits without breaking the aliasing rules.
  const auto put_f32 = [&](float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int b = 0; b < 4; ++b) payload.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  };
  double sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double dx = static_cast<double>(i % 4) - cx;
    const double dy = static_cast<double>(i / 4) - cy;
    // Each point keeps a floor of 0.01, and the press falls off with distance: one grid step from
    // the centre, about 0.43 of depth is left.
    const double press = 0.01 + depth * std::exp(-(dx * dx + dy * dy) / 1.2);
    // The sideways force is a fifth of the press and points along the circle, the way the centre
    // moves as the angle grows.
    const double f[3] = {-0.2 * press * std::sin(angle), 0.2 * press * std::cos(angle), press};
    for (int k = 0; k < 3; ++k) {
      put16(f[k]);
      sum[k] += f[k];
    }
  }
  // The aggregate in newtons: a point pressed to 0.1 weighs 0.25 N.
  for (double s : sum) put_f32(static_cast<float>(2.5 * s));
  payload.push_back(31);  // degC
  // Drops the temperature byte, leaving 108 bytes where the layout record describes 109.
  if (short_payload) payload.pop_back();
  core::FingertipSensorData d;
  d.header.seq = seq;
  d.header.timestamp_us = timestamp_us;
  d.header.frame_id = std::string(kFingers[finger]) + "_tip_sensor_frame";
  d.info_digest = fingertip_info_digest(finger, changed);
  d.data = std::move(payload);
  return core::compact_to_bytes(d);
}

// Points are listed in the order in which fingertip_force_message writes them, columns first.
// Coordinates are -0.003, -0.001, 0.001 and 0.003, so point 5 lies at about (-0.001, -0.001).
std::vector<std::uint8_t> fingertip_info_record(std::size_t finger, bool changed) {
  std::string positions;
  std::string rpy;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i > 0) {
      positions += ",";
      rpy += ",";
    }
    positions += fmt::format("[{},{},0.0]", 0.002 * static_cast<double>(i % 4) - 0.003,
                             0.002 * static_cast<double>(i / 4) - 0.003);
    rpy += "[0.0,0.0,0.0]";
  }
  core::FingertipSensorInfo info;
  info.header.frame_id = std::string(kFingers[finger]) + "_tip_sensor_frame";
  info.digest = fingertip_info_digest(finger, changed);
  info.model = finger == 0 ? "thumb" : "standard";
  info.device_type = 7;
  info.rate_hz = 50;
  // Doubled braces come out as single ones; the two plain pairs take `positions` and `rpy`.
  // Strides, offsets, types and the 0.001 scale must change together with put16, put_f32 and their
  // order of calls in fingertip_force_message.
  info.format = fmt::format(
      R"({{"v":1,"encoding":"point_array","unit":"normalized","point_count":16,"point_stride":6,)"
      R"("point_fields":[{{"name":"fx","type":"i16","offset":0,"scale":0.001}},)"
      R"({{"name":"fy","type":"i16","offset":2,"scale":0.001}},{{"name":"fz","type":"i16","offset":4,"scale":0.001}}],)"
      R"("aggregate_stride":13,"aggregate_fields":[{{"name":"fx","type":"f32","offset":0,"unit":"N"}},)"
      R"({{"name":"fy","type":"f32","offset":4,"unit":"N"}},{{"name":"fz","type":"f32","offset":8,"unit":"N"}},)"
      R"({{"name":"temperature","type":"u8","offset":12,"unit":"degC"}}],)"
      R"("positions":[{}],"point_rpy":[{}],"base_xyz":[0.0,0.0,0.005],"base_rpy":[0.0,0.0,0.0]}})",
      positions, rpy);
  return core::compact_to_bytes(info);
}

std::uint16_t FingertipInfoRecords::ask(std::span<const std::uint8_t> body) {
  constexpr std::size_t kChunk = 200;
  auto request = core::compact_decode<core::FingertipInfoReq>(body);
  // A request refused here or by the finger check queues no answer, so its status is the only
  // reply.
  if (!request) return 14;
  if (request->finger >= std::size(kFingers)) return 9;
  // An empty changed_ counts as false; calling an empty std::function would throw.
  const auto record = fingertip_info_record(request->finger, changed_ && changed_());
  core::FingertipInfoChunk answer;
  answer.finger = request->finger;
  answer.offset = request->offset;
  answer.total = static_cast<std::uint16_t>(record.size());
  // Both ends are clamped to the record. For a record of 450 bytes, offset 400 gives the last 50
  // bytes, and offset 450 or beyond gives an empty chunk that is still queued with status 0.
  const std::size_t from = std::min<std::size_t>(request->offset, record.size());
  const std::size_t to = std::min(record.size(), from + kChunk);
  answer.chunk.assign(record.begin() + static_cast<std::ptrdiff_t>(from),
                      record.begin() + static_cast<std::ptrdiff_t>(to));
  answers_.push_back(core::compact_to_bytes(answer));
  return 0;
}

std::optional<std::vector<std::uint8_t>> FingertipInfoRecords::push() {
  if (answers_.empty()) return std::nullopt;
  // Moved out first, because pop_front destroys the element.
  auto next = std::move(answers_.front());
  answers_.pop_front();
  return next;
}

TactileModules::TactileModules(const SimOptions& o) : pending_(o.tactile_pending_ms) {
  const auto listed = [](const std::vector<std::uint8_t>& list, std::size_t f) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  for (std::size_t f = 0; f < modules_.size(); ++f) {
    modules_[f].offline = offline(o, f);
    modules_[f].wrong_model = listed(o.tactile_wrong_model, f);
    modules_[f].never_settles = listed(o.tactile_never_settle, f);
    // A busy module starts out calibrating with no end; a later calibrate action replaces this
    // deadline.
    if (listed(o.tactile_busy, f))
      modules_[f].calibrating_until = std::chrono::steady_clock::time_point::max();
  }
}

TactileModules::Module* TactileModules::module_of(std::uint16_t node) {
  if (node < kFirstTactileNode || node >= kFirstTactileNode + modules_.size()) return nullptr;
  return &modules_[node - kFirstTactileNode];
}

TactileModules::Answer TactileModules::get(std::uint16_t node, const SimResource& resource) {
  Module* m = module_of(node);
  if (m == nullptr) return {3, {}};
  // Tested before the resource id, so an offline module gives this status even for an id it does
  // not have.
  if (m->offline) return {kNodeOffline, {}};
  const auto now = std::chrono::steady_clock::now();
  switch (resource.id) {
    case kState: {
      // A pending query hides the calibration state until its deadline passes; the first GET after
      // that clears it.
      if (m->pending_until && now < *m->pending_until) return {0, {kPending}};
      m->pending_until.reset();
      // 0 idle, 1 calibrating.
      return {0, {static_cast<std::uint8_t>(now < m->calibrating_until ? 1 : 0)}};
    }
    // The comparison works as an exclusive or: a wrong model flips the expected type, so the thumb
    // then reports 0 and another finger 1.
    case kType:
      // The thumb's module is of the thumb model (1); the others are standard (0).
      return {0,
              {static_cast<std::uint8_t>((node == kFirstTactileNode) != m->wrong_model ? 1 : 0)}};
    default:
      return {4, {}};
  }
}

std::uint16_t TactileModules::set(std::uint16_t node, const SimResource& resource,
                                  const std::function<void(const std::string&)>& trace) {
  Module* m = module_of(node);
  if (m == nullptr) return 3;
  if (m->offline) return kNodeOffline;
  const auto now = std::chrono::steady_clock::now();
  const std::string finger = kFingers[node - kFirstTactileNode];
  switch (resource.id) {
    // Repeating the action restarts the full calibration time. A module that never settles gets
    // the latest possible time and so stays in state 1.
    case kCalibrate:
      m->calibrating_until =
          m->never_settles ? std::chrono::steady_clock::time_point::max() : now + kCalibration;
      trace("{\"tactile_calibrate\":\"" + finger + "\"}");
      return 0;
    // Only the pending deadline is set, so a calibration under way keeps its own and shows again
    // afterwards.
    case kQueryStatus:
      m->pending_until = now + pending_;
      trace("{\"tactile_query_status\":\"" + finger + "\"}");
      return 0;
    default:
      return 4;
  }
}

}  // namespace ovix::sim

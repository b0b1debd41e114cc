#include "tactile.hpp"

#include <algorithm>
#include <cmath>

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
constexpr std::uint8_t kPending = 255;

bool offline(const SimOptions& o, std::size_t finger) {
  return std::find(o.tactile_offline.begin(), o.tactile_offline.end(), finger) != o.tactile_offline.end();
}

}  // namespace

void add_tactile_resources(ResourceTable& table, const SimOptions& o) {
  // Masks of what answers on the bus: bit f of "tactile_online" for finger f's module; in
  // "node_online" five nodes per finger, four joints and the fingertip (bit 5f + 4).
  std::uint16_t tactile_mask = 0;
  std::uint32_t node_mask = 0;
  for (std::size_t f = 0; f < 5; ++f) {
    node_mask |= 0x0Fu << (5 * f);
    if (offline(o, f)) continue;
    tactile_mask |= static_cast<std::uint16_t>(1u << f);
    node_mask |= 1u << (5 * f + 4);
  }
  for (const unsigned bit : o.bundle.offline_bits) node_mask &= ~(1u << bit);
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;  // the system node: top-level paths
    if (o.tactile_online_resource) {
      type.resources.push_back({.id = 300, .path = "tactile_online", .schema_id = id_of<std::uint16_t>,
                                .access = kGet, .value = core::compact_to_bytes(tactile_mask)});
    }
    type.resources.push_back({.id = 301, .path = "node_online", .schema_id = id_of<std::uint32_t>,
                              .access = kGet, .value = core::compact_to_bytes(node_mask)});
  }

  SimNodeType tactile{kTactileNodeType, {}};
  tactile.resources.push_back({.id = kCalibrate, .path = "tactile_calibrate", .schema_id = 0,
                               .access = kExec, .behaviour = Behaviour::Tactile});
  tactile.resources.push_back({.id = kQueryStatus, .path = "tactile_query_status", .schema_id = 0,
                               .access = kExec, .behaviour = Behaviour::Tactile});
  tactile.resources.push_back({.id = kState, .path = "tactile_state", .schema_id = id_of<std::uint8_t>,
                               .access = kGet, .behaviour = Behaviour::Tactile});
  tactile.resources.push_back({.id = kType, .path = "tactile_type", .schema_id = id_of<std::uint8_t>,
                               .access = kGet, .behaviour = Behaviour::Tactile});
  table.types.push_back(std::move(tactile));
  for (std::uint16_t f = 0; f < 5; ++f) {
    table.nodes.push_back({static_cast<std::uint16_t>(kFirstTactileNode + f), kTactileNodeType,
                           std::string(kFingers[f]) + "/tactile"});
  }
}

void add_glove_tactile_resources(ResourceTable& table) {
  for (auto& type : table.types) {
    if (type.type_id != 1) continue;  // the system node: top-level paths
    // About 3 KB a frame: it travels in fragments.
    type.resources.push_back({.id = 310, .path = "tactile", .schema_id = id_of<core::TactileFrame>,
                              .access = kSub, .priority = 1, .behaviour = Behaviour::Stream,
                              .rate_hz = 50, .rate_controllable = true,
                              .stream = StreamKind::GloveTactile});
  }
}

std::vector<std::uint8_t> glove_tactile_message(std::uint32_t seq, std::uint64_t timestamp_us) {
  core::TactileFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = timestamp_us;
  f.header.frame_id = "tactile";
  // The contact's centre walks along the rows and back across the columns, one taxel per
  // 10 frames; the load falls off over about two taxels around it. Values on the glove's
  // normalized scale: 0.02 at rest, 0.92 under the contact's centre.
  const double row = 0.1 * static_cast<double>(seq % (10 * kGloveTactileRows));
  const double column = static_cast<double>(kGloveTactileColumns - 1) -
                        0.1 * static_cast<double>(seq % (10 * kGloveTactileColumns));
  f.data.reserve(kGloveTactileRows * kGloveTactileColumns);
  for (std::size_t r = 0; r < kGloveTactileRows; ++r) {
    for (std::size_t c = 0; c < kGloveTactileColumns; ++c) {
      const double dr = static_cast<double>(r) - row;
      const double dc = static_cast<double>(c) - column;
      f.data.push_back(static_cast<float>(0.02 + 0.9 * std::exp(-(dr * dr + dc * dc) / 8.0)));
    }
  }
  return core::compact_to_bytes(f);
}

TactileModules::TactileModules(const SimOptions& o) : pending_(o.tactile_pending_ms) {
  for (std::size_t f = 0; f < modules_.size(); ++f) modules_[f].offline = offline(o, f);
}

TactileModules::Module* TactileModules::module_of(std::uint16_t node) {
  if (node < kFirstTactileNode || node >= kFirstTactileNode + modules_.size()) return nullptr;
  return &modules_[node - kFirstTactileNode];
}

TactileModules::Answer TactileModules::get(std::uint16_t node, const SimResource& resource) {
  Module* m = module_of(node);
  if (m == nullptr) return {3, {}};
  if (m->offline) return {kNodeOffline, {}};
  const auto now = std::chrono::steady_clock::now();
  switch (resource.id) {
    case kState: {
      if (m->pending_until && now < *m->pending_until) return {0, {kPending}};
      m->pending_until.reset();
      // 0 idle, 1 calibrating.
      return {0, {static_cast<std::uint8_t>(now < m->calibrating_until ? 1 : 0)}};
    }
    case kType:
      // The thumb's module is of the thumb model (1); the others are standard (0).
      return {0, {static_cast<std::uint8_t>(node == kFirstTactileNode ? 1 : 0)}};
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
    case kCalibrate:
      m->calibrating_until = now + kCalibration;
      trace("{\"tactile_calibrate\":\"" + finger + "\"}");
      return 0;
    case kQueryStatus:
      m->pending_until = now + pending_;
      trace("{\"tactile_query_status\":\"" + finger + "\"}");
      return 0;
    default:
      return 4;
  }
}

}  // namespace ovix::sim

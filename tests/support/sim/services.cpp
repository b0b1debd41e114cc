/*
 * Adds the log and identify resources to the system node and marks the hand's diagnostics as live,
 * then supplies what those resources answer. The table only stores a Behaviour for each; the
 * diagnostics bytes are computed afresh from the elapsed seconds, so no counter is kept between
 * calls.
 */
#include "services.hpp"

#include <algorithm>

#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"

namespace ovix::sim {

std::vector<std::uint8_t> comm_diag_value(std::uint64_t seconds, const SimOptions& options) {
  core::HandCommunicationDiagnostics d;
  for (std::size_t f = 0; f < d.fingers.size(); ++f) {
    auto& finger = d.fingers[f];
    // The four joints answer; the fingertip's module unless it is off the bus.
    for (std::size_t n = 0; n < finger.nodes.size(); ++n) {
      const bool tip_offline =
          std::find(options.tactile_offline.begin(), options.tactile_offline.end(), f) !=
          options.tactile_offline.end();
      // Node 4 is the fingertip module; when skipped it keeps the default values of its fields.
      if (n == 4 && tip_offline) continue;
      finger.nodes[n].online = 1;
      finger.nodes[n].response_rate_pct = 100;
    }
    // Adding f makes the fingers' totals differ: after 3 seconds finger 2 reports 302 frames and
    // 4832 bytes. The count is cut to 32 bits, so it wraps on very long runs.
    const auto frames = static_cast<std::uint32_t>(100 * seconds + f);
    finger.tx_frame_total = frames;
    finger.rx_frame_total = frames;
    finger.tx_byte_total = frames * 16;
    finger.rx_byte_total = frames * 16;
    finger.tx_frame_per_sec = 100;
    finger.rx_frame_per_sec = 100;
  }
  return core::compact_to_bytes(d);
}

// A refused body leaves no trace line, so a trace line means that the action was accepted.
std::uint16_t run_device_action(const SimResource& action, std::span<const std::uint8_t> body,
                                const std::function<void(const std::string&)>& trace) {
  // An ACTION with no body, or the compact `true` of a device-side action run.
  if (!body.empty() && (body.size() != 1 || body[0] != 1)) return 2;
  trace("{\"action\":\"" + action.path + "\"}");
  return 0;
}

void add_service_resources(ResourceTable& table, const SimOptions& options) {
  for (auto& type : table.types) {
    for (auto& r : type.resources) {
      if (r.path == "comm_diag/hand") r.behaviour = Behaviour::CommDiag;
    }
    // This test follows the loop above because "comm_diag/hand" is looked for in every node type.
    // The additions below may reallocate the vector, which is fine once that loop's references are
    // done with.
    if (type.type_id != 1) continue;  // the system node: top-level paths
    if (!options.deferred_log) {
      type.resources.push_back({.id = 200,
                                .path = "log_format",
                                .schema_id = id_of<std::uint8_t>,
                                .access = kGet,
                                .value = {1}});
    }
    type.resources.push_back({.id = 201,
                              .path = "log",
                              .schema_id = id_of<std::vector<std::uint8_t>>,
                              .access = kSub,
                              .priority = 3,
                              .behaviour = Behaviour::Stream,
                              .rate_hz = 5,
                              .stream = StreamKind::DeviceLog});
    type.resources.push_back({.id = 202,
                              .path = "identify",
                              .schema_id = id_of<bool>,
                              .access = kExec,
                              .behaviour = Behaviour::DeviceAction});
  }
}

}  // namespace ovix::sim

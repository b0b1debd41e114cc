#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "options.hpp"
#include "values.hpp"

namespace ovix::sim {

/// Access bits of a resource.
enum Access : std::uint8_t { kGet = 1, kSet = 2, kSub = 4, kPub = 8, kExec = 16 };

/// What the simulator does with a resource.
enum class Behaviour : std::uint8_t {
  Value,          ///< GET returns `value`; SET replaces it
  Echo,           ///< a call: the reply carries the request body back
  RateRequest,    ///< a call taking a rate request; answers the granted rate
  RateCaps,       ///< GET returns the rate capabilities of the streams
  Stream,         ///< SUB streams typed `stream` messages at `rate_hz`
  Sink,           ///< PUB accepts the host's messages
  BatchModes,     ///< SET of 20 control modes, answered per joint (device_layer.hpp)
  Inject,         ///< SET of an `HmsErrorInject`: the code is held on the fault streams
  ClearFaults,    ///< SET: every injected code clears
  CommDiag,       ///< GET: communication counters that move each second (services.hpp)
  DeviceAction,   ///< SET of `true` runs a device-side action (services.hpp)
  Tactile,        ///< a fingertip tactile module's action, state or type (tactile.hpp)
  FingertipInfo,  ///< SET of a `FingertipInfoReq`: its chunk goes out on "fingertip_info_chunk"
  NativeRate,     ///< SET of a stream's native rate, applied shortly after (native_rate.hpp)
  TelemetryRing,  ///< the telemetry ring's head, window request and window (telemetry_ring.hpp)
};

struct SimResource {
  std::uint16_t id = 0;
  std::string path;  ///< relative to its node
  std::uint16_t schema_id = 0;
  std::uint8_t access = 0;
  std::uint8_t priority = 2;
  bool internal = false;
  Behaviour behaviour = Behaviour::Value;
  std::vector<std::uint8_t> value;
  unsigned rate_hz = 0;  ///< native rate of a stream
  bool rate_controllable = false;
  StreamKind stream = StreamKind::Status;
};

struct SimNodeType {
  std::uint8_t type_id = 0;
  std::vector<SimResource> resources;
};

struct SimNode {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  std::string path;
};

/// What the simulated device offers: node types with their resources, and the nodes.
struct ResourceTable {
  std::vector<SimNodeType> types;
  std::vector<SimNode> nodes;

  /// The resource `resource_id` of node `node_id`, or nullptr.
  SimResource* find(std::uint16_t node_id, std::uint16_t resource_id);
  /// The node and resource of a full path ("glove/imu"), or nullopt.
  std::optional<std::pair<const SimNode*, SimResource*>> find_path(const std::string& path);
  /// The full path of resource `r` on node `n`.
  static std::string full_path(const SimNode& n, const SimResource& r);
  /// "type T: id N is both A and B" for the first id two resources of one node type share
  /// (a client then sees only one of them), or nullopt.
  std::optional<std::string> id_clash() const;
};

/// The resource table of the device kind; schema ids and values from the message-schema types.
ResourceTable make_table(const SimOptions& options);

}  // namespace ovix::sim

/*
 * Builds the table of nodes and resources that the simulated device offers, and looks resources up
 * in it by id or by path. Nodes hold no resources themselves: each names a type, and the type
 * holds the resource list, so a lookup goes from node to type to resource. make_table() starts
 * with a system and a device type, lets the chosen options add more, and applies the rate options
 * last, to what is then in the table.
 */
#include "resources.hpp"

#include <fmt/format.h>

#include "core/schema/types.hpp"
#include "device_admin.hpp"
#include "device_layer.hpp"
#include "flash_log.hpp"
#include "services.hpp"
#include "tactile.hpp"
#include "telemetry_ring.hpp"
#include "telemetry_source.hpp"
#include "upgrade.hpp"

namespace ovix::sim {

// The result points into the type's resource list, so adding resources to that type afterwards can
// leave it dangling. Nodes of one type share the same resource, and a change made through one
// shows in the others. An unknown node or resource gives null.
SimResource* ResourceTable::find(std::uint16_t node_id, std::uint16_t resource_id) {
  for (const SimNode& n : nodes) {
    if (n.node_id != node_id) continue;
    for (SimNodeType& t : types) {
      if (t.type_id != n.type_id) continue;
      for (SimResource& r : t.resources) {
        if (r.id == resource_id) return &r;
      }
    }
  }
  return nullptr;
}

// The slash is put in only between two non-empty parts. The system node has an empty path, so its
// resource is plain "handedness", while the device node of a hand gives "hand/joint_state".
std::string ResourceTable::full_path(const SimNode& n, const SimResource& r) {
  if (n.path.empty()) return r.path;
  if (r.path.empty()) return n.path;
  return n.path + "/" + r.path;
}

// Paths are joined afresh and compared in table order, so the first match wins. The node is
// returned along with the resource because the resource alone does not tell which node it was
// reached through. Both pointers last only as long as the table's lists do not grow.
std::optional<std::pair<const SimNode*, SimResource*>> ResourceTable::find_path(
    const std::string& path) {
  for (const SimNode& n : nodes) {
    for (SimNodeType& t : types) {
      if (t.type_id != n.type_id) continue;
      for (SimResource& r : t.resources) {
        if (full_path(n, r) == path) return std::pair<const SimNode*, SimResource*>{&n, &r};
      }
    }
  }
  return std::nullopt;
}

// Ids need to be unique only within a type, since find() settles the node's type first; the same
// id in two types is no clash. Within one type, find() would stop at the first of two equal ids
// and never reach the second. Only the first clash found is reported, and none means the ids are
// distinct.
std::optional<std::string> ResourceTable::id_clash() const {
  for (const SimNodeType& t : types) {
    for (std::size_t i = 0; i < t.resources.size(); ++i) {
      for (std::size_t j = i + 1; j < t.resources.size(); ++j) {
        if (t.resources[i].id != t.resources[j].id) continue;
        return fmt::format("type {}: id {} is both {} and {}", t.type_id, t.resources[i].id,
                           t.resources[i].path, t.resources[j].path);
      }
    }
  }
  return std::nullopt;
}

namespace {

void add_resource(SimNodeType& t, SimResource r) { t.resources.push_back(std::move(r)); }

/// The system node's type: the device's identity, side, rates and a few plain values; a
/// hand's root stream too.
SimNodeType system_type(const SimOptions& o) {
  const bool glove = o.kind == Kind::Glove;
  // The 1 is the type id that make_table()'s node entry for the system refers to; the two must
  // stay the same.
  SimNodeType system{1, {}};

  add_resource(system, {.id = 1,
                        .path = "hw_version",
                        .schema_id = id_of<core::HwVersion>,
                        .access = kGet,
                        .value = core::compact_to_bytes(core::HwVersion{1, 2, 0})});
  // The side: a hand's u16 1 left, 2 right (its DISCOVER replies' code); a glove's byte 0 left,
  // 1 right.
  if (glove) {
    // The subtraction is done in int, so the cast is needed to encode the single byte that the
    // schema id promises. Code 1 becomes 0 and code 2 becomes 1.
    add_resource(system,
                 {.id = 2,
                  .path = "handedness",
                  .schema_id = id_of<std::uint8_t>,
                  .access = kGet,
                  .value = core::compact_to_bytes(static_cast<std::uint8_t>(side_code(o) - 1))});
  } else {
    add_resource(system, {.id = 2,
                          .path = "handedness",
                          .schema_id = id_of<std::uint16_t>,
                          .access = kGet,
                          .value = core::compact_to_bytes(std::uint16_t{side_code(o)})});
  }
  // No value is given here: what this resource does comes from its behaviour. It can be set and
  // executed but not read; the rates on offer are read from the next resource.
  add_resource(system, {.id = 3,
                        .path = "rate/request",
                        .schema_id = id_of<core::RateRequest>,
                        .access = kSet | kExec,
                        .behaviour = Behaviour::RateRequest});
  add_resource(system, {.id = 4,
                        .path = "rate/capabilities",
                        .schema_id = id_of<core::RateCapabilities>,
                        .access = kGet,
                        .behaviour = Behaviour::RateCaps});
  // The literal is made a std::string before encoding, so that the encoded type agrees with the
  // schema id. The value given is just the starting one, as the host may set another.
  add_resource(system,
               {.id = 5,
                .path = "device/name",
                .schema_id = id_of<std::string>,
                .access = kGet | kSet,
                .value = core::compact_to_bytes(std::string(glove ? "sim glove" : "sim hand"))});
  add_resource(system, {.id = 6,
                        .path = "led/brightness",
                        .schema_id = id_of<std::uint8_t>,
                        .access = kGet | kSet,
                        .value = core::compact_to_bytes(std::uint8_t{128})});
  add_resource(system, {.id = 7,
                        .path = "action/echo",
                        .schema_id = id_of<std::vector<std::uint8_t>>,
                        .access = kExec,
                        .behaviour = Behaviour::Echo});
  add_resource(system, {.id = 8,
                        .path = "debug/internal",
                        .schema_id = id_of<std::uint32_t>,
                        .access = kGet,
                        .internal = true,
                        .value = core::compact_to_bytes(std::uint32_t{0})});

  // Because the system node's path is empty, this stream's full path is just "realtime_stream",
  // without the "hand/" that the device node's streams carry. Its rate comes from the options,
  // where the device node's streams start from fixed rates.
  if (!glove) {
    // The hand's root stream of all joints' feedback.
    add_resource(system, {.id = 9,
                          .path = "realtime_stream",
                          .schema_id = id_of<core::RealtimeStreamFrame>,
                          .access = kSub,
                          .priority = 1,
                          .behaviour = Behaviour::Stream,
                          .rate_hz = o.realtime_hz,
                          .rate_controllable = true,
                          .stream = StreamKind::Realtime});
  }

  return system;
}

/// The device node's type: its streams and its command sink.
SimNodeType device_type(const SimOptions& o) {
  const bool glove = o.kind == Kind::Glove;
  SimNodeType device{2, {}};
  // Id 20 is taken by both kinds, so the path, schema and stream kind must be switched together;
  // changing one alone would announce a schema that does not fit the samples.
  add_resource(device, {.id = 20,
                        .path = glove ? "imu" : "joint_state",
                        .schema_id = glove ? id_of<core::ImuData> : id_of<core::JointState>,
                        .access = kSub,
                        .priority = 1,
                        .behaviour = Behaviour::Stream,
                        .rate_hz = 100,
                        .rate_controllable = true,
                        .stream = glove ? StreamKind::Imu : StreamKind::Joints});
  // Large enough to travel in fragments (four of them).
  add_resource(device, {.id = 21,
                        .path = "tactile",
                        .schema_id = id_of<core::TactileGloveFrame>,
                        .access = kSub,
                        .priority = 1,
                        .behaviour = Behaviour::Stream,
                        .rate_hz = 20,
                        .rate_controllable = true,
                        .stream = StreamKind::Tactile});
  // Unlike the two streams above, this one does not set rate_controllable and so keeps the default
  // of SimResource.
  add_resource(device, {.id = 22,
                        .path = "status",
                        .schema_id = id_of<core::TactileGloveStatus>,
                        .access = kSub,
                        .priority = 3,
                        .behaviour = Behaviour::Stream,
                        .rate_hz = 2,
                        .stream = StreamKind::Status});
  // The host can only publish here. A glove takes plain bytes and a hand a HandJointCommand, under
  // one id, so the path and the schema have to follow the same switch.
  add_resource(device, {.id = 23,
                        .path = glove ? "haptics" : "joint_command",
                        .schema_id = glove ? id_of<std::vector<std::uint8_t>>
                                           : id_of<core::HandJointCommand>,
                        .access = kPub,
                        .behaviour = Behaviour::Sink});

  return device;
}

/// --typed: values kept in the payload encoding that each resource's name gives; a client
/// reaches them with that encoding set on its side (the device protocol's pages carry none).
void add_typed_resources(ResourceTable& table) {
  SimNodeType typed{3, {}};
  // The value is the JSON text itself, byte for byte, without compact encoding. "postcard/torque"
  // below has the same schema but holds a compact-encoded value, so the schema id alone does not
  // tell how to read the bytes.
  const std::string torque_json = R"({"iq_a_sv":1.5})";
  add_resource(typed, {.id = 40,
                       .path = "json/torque",
                       .schema_id = id_of<core::TorqueCmd>,
                       .access = kGet | kSet,
                       .value = std::vector<std::uint8_t>(torque_json.begin(), torque_json.end())});
  // The four modes are stored as bare bytes, with nothing added by the compact encoder.
  add_resource(typed, {.id = 41,
                       .path = "le_bytes/modes",
                       .schema_id = id_of<core::ControlModeVec>,
                       .access = kGet | kSet,
                       .value = {1, 2, 3, 4}});
  // Schema id 0 goes with a value that is still a compact-encoded 32-bit integer, so a client has
  // to know the type from elsewhere.
  add_resource(typed, {.id = 42,
                       .path = "untyped",
                       .schema_id = 0,
                       .access = kGet | kSet,
                       .value = core::compact_to_bytes(std::int32_t{-7})});
  add_resource(typed, {.id = 43,
                       .path = "postcard/torque",
                       .schema_id = id_of<core::TorqueCmd>,
                       .access = kGet | kSet,
                       .value = core::compact_to_bytes(core::TorqueCmd{0.5f})});
  // Takes values of any size the frame allows.
  add_resource(typed, {.id = 44,
                       .path = "blob",
                       .schema_id = id_of<std::vector<std::uint8_t>>,
                       .access = kGet | kSet});
  add_resource(typed, {.id = 45,
                       .path = "joint_commands",
                       .schema_id = id_of<core::JointCommandFrame>,
                       .access = kPub,
                       .behaviour = Behaviour::Sink});
  table.types.push_back(std::move(typed));
  // Node 9 refers to type 3, made above, and its path goes in front of the names:
  // "typed/json/torque". Lookups walk from the node to the type, so without this entry the
  // resources could not be found.
  table.nodes.push_back({9, 3, "typed"});
}

/// --no-rate-control and --topic-rate: what the rate flags change in the streams.
void apply_rate_options(ResourceTable& table, const SimOptions& o) {
  // Clears the flag in the types present at this moment, so a resource added afterwards would keep
  // its own setting.
  if (o.no_rate_control) {
    for (SimNodeType& t : table.types) {
      for (SimResource& r : t.resources) r.rate_controllable = false;
    }
  }
  // A path that is not in the table is passed over without an error. The rate is changed even when
  // rate control is off, as that option only clears the flag. Given two rates for one path, the
  // later one stays.
  for (const TopicKnobs& t : o.topics) {  // --topic-rate: the stream's native rate
    if (!t.rate_hz) continue;
    if (auto found = table.find_path(t.path)) found->second->rate_hz = *t.rate_hz;
  }
}

}  // namespace

ResourceTable make_table(const SimOptions& o) {
  const bool glove = o.kind == Kind::Glove;
  SimNodeType system = system_type(o);
  SimNodeType device = device_type(o);
  ResourceTable table;
  table.types = {std::move(system), std::move(device)};
  // Each entry is node id, type id and path. The system is node 0 with an empty path, and the
  // device is node 1 under "glove" or "hand"; paths in the options must carry that prefix to match
  // its streams.
  table.nodes = {{0, 1, ""}, {1, 2, glove ? "glove" : "hand"}};
  // Path and id lookups take the first match, so the order of these additions decides which
  // resource answers if two should share a path.
  if (o.device_layer) add_device_layer_resources(table, o);
  if (o.device_layer) add_service_resources(table, o);
  if (o.device_layer && !glove) add_tactile_resources(table, o);
  if (o.device_layer && glove) add_glove_tactile_resources(table);
  if (o.net_admin) add_device_admin_resources(table, o);
  // Called whatever the options say, unlike its neighbours; the options are passed on to it.
  add_flash_log_resources(table, o);
  if (o.upgrade) add_upgrade_resources(table, o);
  if (o.telemetry) add_telemetry_resources(table, o);
  // The ring option has no effect by itself: its resources are added only when telemetry is on as
  // well, and after the telemetry ones.
  if (o.telemetry && o.ring.enabled) add_telemetry_ring_resources(table);
  if (o.typed_resources) add_typed_resources(table);
  // Has to come after the additions, because it edits only resources that are already in the
  // table; run earlier, it would miss the streams added later and a rate given for one of them
  // would be lost.
  apply_rate_options(table, o);
  return table;
}

}  // namespace ovix::sim

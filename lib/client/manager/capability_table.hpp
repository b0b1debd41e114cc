#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace ovix::client {

/// Access bits of a resource.
inline constexpr std::uint8_t kAccessGet = 1 << 0;
inline constexpr std::uint8_t kAccessSet = 1 << 1;
inline constexpr std::uint8_t kAccessSub = 1 << 2;
inline constexpr std::uint8_t kAccessPub = 1 << 3;
inline constexpr std::uint8_t kAccessExec = 1 << 4;

/// Payload encodings of resource values, by the byte that the capability records and the typed
/// payload codecs use: 0 the compact binary form ("postcard"), 1 JSON text ("json"), 2 raw
/// little-endian bytes ("le_bytes").
enum class PayloadEncoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

/// One resource of a device, as the client reaches it by path.
struct ResourceEntry {
  std::string path;
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
  std::uint16_t schema_id = 0;  ///< 0: unknown
  bool internal = false;
  PayloadEncoding encoding = PayloadEncoding::Postcard;
  std::uint8_t default_priority = 0;
  std::uint8_t access = 0;

  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

/// A resource of a node type, as a node-type page describes it.
struct ResourceDescription {
  std::string path;
  std::uint16_t resource_id = 0;
  std::uint16_t schema_id = 0;
  bool internal = false;
  std::uint8_t priority = 0;
  std::uint8_t access = 0;
};

struct NodeTypeDescription {
  std::uint8_t type_id = 0;
  std::vector<ResourceDescription> resources;
};

struct NodeDescription {
  std::string name;
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
};

/// A rate-controllable stream and its native rate.
struct RateCapability {
  std::string path;
  std::uint16_t native_hz = 0;
  friend bool operator==(const RateCapability&, const RateCapability&) = default;
};

/// What "hw_version" and "handedness" told, once fetched.
struct HardwareInfo {
  bool has_version = false;
  std::uint8_t major = 0, minor = 0, patch = 0;
  bool has_handedness = false;
  std::uint8_t handedness = 0;
  friend bool operator==(const HardwareInfo&, const HardwareInfo&) = default;
};

/// The resource table of one device with its caches.
struct CapabilityTable {
  std::vector<ResourceEntry> resources;  ///< in build order
  std::map<std::string, std::uint16_t> path_index;
  std::vector<NodeDescription> nodes;
  std::vector<NodeTypeDescription> node_types;
  std::optional<std::vector<RateCapability>> rate_cache;
  std::optional<HardwareInfo> hardware;
};

/// The first entry whose path equals `path` without one leading '/'.
const ResourceEntry* find_capability_entry(const CapabilityTable& table, std::string_view path);

/// Builds the table: resources of one type id merged (duplicate resource ids dropped), then one
/// entry per node and resource of its type, path "node/resource".
CapabilityTable build_capability_table(std::vector<NodeTypeDescription> node_types,
                                       std::vector<NodeDescription> nodes);

/// How a process that shares a device describes one of its resources to other processes.
struct ZenohCapabilityEntry {
  std::string path;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool internal = false;
  std::string serde_format;
  std::optional<base::json::Value> json_schema;

  friend bool operator==(const ZenohCapabilityEntry&, const ZenohCapabilityEntry&) = default;
};

/// The shared description of `entry`: path, schema id, the five access bits (0 get, 1 set,
/// 2 subscribe, 3 publish, 4 execute), the internal flag, "postcard" as format whatever the
/// entry's encoding, and no JSON schema.
ZenohCapabilityEntry capability_entry_from_resource(const ResourceEntry& entry);

/// Among `nodes`, the one whose path equals `path` or is a '/'-bounded prefix of it, longest
/// first (the later of equal ones); nullopt when none matches.
std::optional<std::size_t> find_resource_node(std::string_view path,
                                              const std::vector<std::string>& nodes);

}  // namespace ovix::client

#pragma once

// The capability records a sharing process answers with: the full capability response (JSON),
// the summary, and the node-type and node pages (JSON or compact binary); how the client reads
// them and turns them into its resource table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/manager/capability_table.hpp"

namespace ovix::client::zenoh {

/// Page encodings a summary's `flag` names.
inline constexpr std::uint8_t kPageEncodingJson = 1;
inline constexpr std::uint8_t kPageEncodingCompact = 2;

struct ZenohNodeEntry {
  std::string path;
  friend bool operator==(const ZenohNodeEntry&, const ZenohNodeEntry&) = default;
};

/// The full capability response, one reply of it, or the summary (no lists, `flag` set).
struct ZenohCapabilityResponse {
  std::uint16_t device_id = 0;
  std::string firmware_version;
  std::string serial_number;
  std::optional<std::uint64_t> uptime_s;
  std::optional<std::uint8_t> flag;
  std::vector<ZenohCapabilityEntry> resources;
  std::vector<ZenohNodeEntry> nodes;
  friend bool operator==(const ZenohCapabilityResponse&, const ZenohCapabilityResponse&) = default;
};

/// A node-type page in memory, whichever encoding it came in (paths as ordinary texts).
struct ZenohNodeTypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<NodeTypeDescription> node_types;
};

/// A node page in memory.
struct ZenohNodeListPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<NodeDescription> nodes;
};

/// The access bits of an entry's five flags: 1 GET, 2 SET, 4 SUB, 8 PUB, 16 EXEC.
std::uint8_t access_bits(const ZenohCapabilityEntry& entry);

/// Reads a capability response (an object, or an array of the field values in order). Unknown
/// keys are ignored; a repeated key or a missing required field fails with the reader's text
/// ("duplicate field `path` at line 1 column 30").
Result<ZenohCapabilityResponse, std::string> read_capability_response(std::string_view json);
/// Compact JSON, keys in field order; `uptime_s` and `flag` only when present, the lists only
/// when not empty.
std::string write_capability_response(const ZenohCapabilityResponse& response);

/// Reads a node-type page in `encoding` (1 JSON, 2 compact binary). A priority of 5 or more
/// reads as 2 in both encodings.
Result<ZenohNodeTypePage, std::string> read_node_type_page(std::span<const std::uint8_t> bytes,
                                                           std::uint8_t encoding);
Result<ZenohNodeListPage, std::string> read_node_page(std::span<const std::uint8_t> bytes,
                                                      std::uint8_t encoding);

/// The payload encoding of a format text (lower-cased first); an unknown text gives the compact
/// binary form after one warning.
PayloadEncoding payload_encoding_from_format(std::string_view format);

struct SchemaAndEncoding {
  std::uint16_t schema_id = 0;
  PayloadEncoding encoding = PayloadEncoding::Postcard;
  friend bool operator==(const SchemaAndEncoding&, const SchemaAndEncoding&) = default;
};
/// "joint_command" of schema 17 (a byte vector) is the joint command type in raw little-endian
/// form, whatever its format says; otherwise the schema stays and the format decides.
SchemaAndEncoding resolve_schema_and_encoding(std::string_view path, std::uint16_t schema_id,
                                              std::optional<std::string_view> format);

/// Merges the replies of one capability query: the header of the first reply that has one (or
/// of the first reply), the lists of every reply in order.
Result<ZenohCapabilityResponse, std::string> merge_capability_replies(
    const std::vector<std::string>& replies);

/// The table of a full response: nodes numbered from 1, resources from 1, each resource on the
/// node named by its first path segment (0 when none).
CapabilityTable build_capability_table_from_response(
    const std::vector<ZenohCapabilityEntry>& resources, const std::vector<ZenohNodeEntry>& nodes);

/// Applies `resolve_schema_and_encoding` without a format to every entry.
void set_default_encodings(CapabilityTable& table);

}  // namespace ovix::client::zenoh

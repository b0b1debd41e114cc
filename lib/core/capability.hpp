#pragma once

// Records of capability pages: resources (`ResourceInfo`) and nodes (`NodeInfo`) with
// inline paths, and the compact binary node-type and node pages that carry them. The pages
// are records of the compact codec; the fields' limits are their traits below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/member_kinds.hpp"

namespace ovix::core {

/// One resource of a node type. Compact form, in this order: `resource_id` (varint), `path`
/// (text, at most 32 bytes), `access` (byte), `schema_id` (varint), `default_priority`
/// (varint code 0 to 4), `internal` (bool).
struct ResourceInfo {
  static constexpr std::size_t kMaxPath = 32;
  static constexpr std::uint8_t kMaxPriority = 4;

  InlineText<kMaxPath> path;
  std::uint16_t resource_id = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t access = 0;            // operation bits, as the device states them
  std::uint8_t default_priority = 0;  // priority code 0 to 4
  bool internal = false;

  /// A resource with `internal` false. A path over 32 bytes is not cut: the path is stored
  /// empty and one line naming it and its length goes to standard error.
  static ResourceInfo make(std::uint16_t resource_id, std::string_view path, std::uint8_t access,
                           std::uint16_t schema_id, std::uint8_t default_priority);

  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};
OVIX_FIELDS(ResourceInfo, resource_id, path, access, schema_id, default_priority, internal);

template <>
struct TypeTraits<ResourceInfo> : DefaultTypeTraits {
  /// The priority code travels as a varint and is 0 to 4.
  static constexpr CompactFieldRule compact_rules[] = {
      {.field = "default_priority", .max = ResourceInfo::kMaxPriority, .varint = true}};
};

/// One node of a node page. Compact form: `node_id` (varint), `type_id` (byte), `path` (text,
/// at most 24 bytes).
struct NodeInfo {
  static constexpr std::size_t kMaxPath = 24;

  InlineText<kMaxPath> path;
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;

  /// A node; a path over 24 bytes is stored empty (silently).
  static NodeInfo make(std::uint16_t node_id, std::uint8_t type_id, std::string_view path);

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};
OVIX_FIELDS(NodeInfo, node_id, type_id, path);

/// The resources that every node of one type has.
struct NodeTypeEntry {
  std::uint8_t type_id = 0;
  std::vector<ResourceInfo> resources;
  friend bool operator==(const NodeTypeEntry&, const NodeTypeEntry&) = default;
};
OVIX_FIELDS(NodeTypeEntry, type_id, resources);

/// One node-type page. Compact form: a 16-bit varint written 0 and ignored when read,
/// `total_count` (byte), `current_index` (byte), the list of node types.
struct NodeTypesPage {
  std::uint8_t total_count = 0;
  std::uint8_t current_index = 0;
  std::vector<NodeTypeEntry> node_types;
  friend bool operator==(const NodeTypesPage&, const NodeTypesPage&) = default;
};
OVIX_FIELDS(NodeTypesPage, total_count, current_index, node_types);

/// One node page: as `NodeTypesPage`, with a list of at most 16 nodes.
struct NodeListPage {
  static constexpr std::size_t kMaxNodes = 16;

  std::uint8_t total_count = 0;
  std::uint8_t current_index = 0;
  std::vector<NodeInfo> nodes;
  friend bool operator==(const NodeListPage&, const NodeListPage&) = default;
};
OVIX_FIELDS(NodeListPage, total_count, current_index, nodes);

template <>
struct TypeTraits<NodeListPage> : DefaultTypeTraits {
  static constexpr CompactFieldRule compact_rules[] = {
      {.field = "nodes", .max = NodeListPage::kMaxNodes}};
};

/// Compact form of a page, appended to `out`. A node page must hold at most 16 nodes and every
/// priority must be a code 0 to 4 (our own pages always do).
void encode_node_types_page(const NodeTypesPage& page, std::vector<std::uint8_t>& out);
void encode_node_list_page(const NodeListPage& page, std::vector<std::uint8_t>& out);

/// Reads a compact page. Besides the encoding's own errors, a path over its limit, a 17th node
/// and a priority above 4 fail with `CompactError::Deserialize`. Later bytes are ignored.
Result<NodeTypesPage, CompactError> decode_node_types_page(std::span<const std::uint8_t> in);
Result<NodeListPage, CompactError> decode_node_list_page(std::span<const std::uint8_t> in);

}  // namespace ovix::core

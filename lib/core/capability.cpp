#include "core/capability.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/crash.hpp"
#include "core/compact/compact_impl.hpp"

namespace ovix::core {
namespace {

using internal::put_varint;
using internal::Reader;
using internal::VectorSink;

constexpr std::uint8_t kMaxPriority = 4;

template <std::size_t N>
void put_text(VectorSink& sink, const InlineText<N>& text) {
  put_varint(sink, text.size());
  sink.put(reinterpret_cast<const std::uint8_t*>(text.view().data()), text.size());
}

template <std::size_t N>
bool take_text(Reader& r, InlineText<N>& out) {
  std::string value;
  if (!internal::decode_value(r, value)) return false;
  if (!out.append(value)) return r.fail(CompactError::Deserialize);
  return true;
}

void put_resource(VectorSink& sink, const ResourceInfo& info) {
  if (info.default_priority > kMaxPriority) base::crash("resource priority code above 4");
  put_varint(sink, info.resource_id);
  put_text(sink, info.path);
  sink.put_byte(info.access);
  put_varint(sink, info.schema_id);
  put_varint(sink, info.default_priority);
  sink.put_byte(info.internal ? 1 : 0);
}

bool take_resource(Reader& r, ResourceInfo& out) {
  std::uint32_t priority = 0;
  if (!internal::decode_value(r, out.resource_id) || !take_text(r, out.path) ||
      !internal::decode_value(r, out.access) || !internal::decode_value(r, out.schema_id) ||
      !internal::decode_value(r, priority)) {
    return false;
  }
  if (priority > kMaxPriority) return r.fail(CompactError::Deserialize);
  out.default_priority = static_cast<std::uint8_t>(priority);
  return internal::decode_value(r, out.internal);
}

void put_page_head(VectorSink& sink, std::uint8_t total_count, std::uint8_t current_index) {
  put_varint(sink, 0);
  sink.put_byte(total_count);
  sink.put_byte(current_index);
}

bool take_page_head(Reader& r, std::uint8_t& total_count, std::uint8_t& current_index) {
  std::uint16_t ignored;
  return internal::decode_value(r, ignored) && internal::decode_value(r, total_count) &&
         internal::decode_value(r, current_index);
}

}  // namespace

ResourceInfo ResourceInfo::make(std::uint16_t resource_id, std::string_view path,
                                std::uint8_t access, std::uint16_t schema_id,
                                std::uint8_t default_priority) {
  ResourceInfo info;
  if (!info.path.append(path)) {
    fmt::print(stderr, "[ovix_core] ResourceInfo::new: path '{}' (len={}) exceeds 32 chars, storing empty\n",
               path, path.size());
  }
  info.resource_id = resource_id;
  info.access = access;
  info.schema_id = schema_id;
  info.default_priority = default_priority;
  return info;
}

NodeInfo NodeInfo::make(std::uint16_t node_id, std::uint8_t type_id, std::string_view path) {
  NodeInfo info;
  info.path.append(path);
  info.node_id = node_id;
  info.type_id = type_id;
  return info;
}

void encode_node_types_page(const NodeTypesPage& page, std::vector<std::uint8_t>& out) {
  VectorSink sink(out);
  put_page_head(sink, page.total_count, page.current_index);
  put_varint(sink, page.node_types.size());
  for (const auto& entry : page.node_types) {
    sink.put_byte(entry.type_id);
    put_varint(sink, entry.resources.size());
    for (const auto& resource : entry.resources) put_resource(sink, resource);
  }
}

void encode_node_list_page(const NodeListPage& page, std::vector<std::uint8_t>& out) {
  if (page.nodes.size() > NodeListPage::kMaxNodes) base::crash("node page with more than 16 nodes");
  VectorSink sink(out);
  put_page_head(sink, page.total_count, page.current_index);
  put_varint(sink, page.nodes.size());
  for (const auto& node : page.nodes) {
    put_varint(sink, node.node_id);
    sink.put_byte(node.type_id);
    put_text(sink, node.path);
  }
}

Result<NodeTypesPage, CompactError> decode_node_types_page(std::span<const std::uint8_t> in) {
  Reader r(in);
  NodeTypesPage page;
  std::uint64_t types = 0;
  if (!take_page_head(r, page.total_count, page.current_index) || !r.take_count(2, types)) {
    return fail(r.error());
  }
  page.node_types.reserve(r.reservable(types, 2));
  for (std::uint64_t i = 0; i < types; ++i) {
    auto& entry = page.node_types.emplace_back();
    std::uint64_t resources = 0;
    // A resource takes at least 6 bytes (id, path length, access, schema, priority, flag).
    if (!internal::decode_value(r, entry.type_id) || !r.take_count(6, resources)) {
      return fail(r.error());
    }
    entry.resources.reserve(r.reservable(resources, 6));
    for (std::uint64_t k = 0; k < resources; ++k) {
      if (!take_resource(r, entry.resources.emplace_back())) return fail(r.error());
    }
  }
  return page;
}

Result<NodeListPage, CompactError> decode_node_list_page(std::span<const std::uint8_t> in) {
  Reader r(in);
  NodeListPage page;
  std::uint64_t nodes = 0;
  if (!take_page_head(r, page.total_count, page.current_index) || !r.take_count(3, nodes)) {
    return fail(r.error());
  }
  if (nodes > NodeListPage::kMaxNodes) return fail(CompactError::Deserialize);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    auto& node = page.nodes.emplace_back();
    if (!internal::decode_value(r, node.node_id) || !internal::decode_value(r, node.type_id) ||
        !take_text(r, node.path)) {
      return fail(r.error());
    }
  }
  return page;
}

}  // namespace ovix::core

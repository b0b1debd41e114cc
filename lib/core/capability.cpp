/*
 * Builds resource and node records and converts capability pages to and from the compact codec.
 * Both page kinds pass through the same two templates, which handle the leading number in one
 * place. A page to be sent that breaks a checked limit ends in base::crash, while a received one
 * comes back as an error.
 */
#include "core/capability.hpp"

#include "base/crash.hpp"
#include "base/log/log.hpp"
#include "core/compact/compact_impl.hpp"

namespace ovix::core {
namespace {

using internal::Reader;
using internal::VectorSink;

// A page starts with a 16-bit varint, written 0 and ignored when read; the page record follows.
template <class Page>
void encode_page(const Page& page, std::vector<std::uint8_t>& out) {
  VectorSink sink(out);
  internal::put_varint(sink, 0);
  internal::encode_value(sink, page);
}

template <class Page>
Result<Page, CompactError> decode_page(std::span<const std::uint8_t> in) {
  Reader r(in);
  std::uint16_t ignored;
  Page page;
  // The || stops at the first value that fails, so the reader's error belongs to that value.
  if (!internal::decode_value(r, ignored) || !internal::decode_value(r, page)) {
    return fail(r.error());
  }
  return page;
}

}  // namespace

ResourceInfo ResourceInfo::make(std::uint16_t resource_id, std::string_view path,
                                std::uint8_t access, std::uint16_t schema_id,
                                std::uint8_t default_priority) {
  ResourceInfo info;
  // A failed append leaves the path as it was, here empty. The other fields are still filled in,
  // so the resource keeps its id.
  if (!info.path.append(path)) {
    OVIX_LOG_WARN("ovix_core",
                  "ResourceInfo::new: path '{}' (len={}) exceeds 32 chars, storing empty", path,
                  path.size());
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
  // Every priority is checked before encoding starts. Path lengths need no check, since InlineText
  // already bounds them.
  for (const auto& entry : page.node_types) {
    for (const auto& resource : entry.resources) {
      if (resource.default_priority > ResourceInfo::kMaxPriority) {
        base::crash("resource priority code above 4");
      }
    }
  }
  encode_page(page, out);
}

void encode_node_list_page(const NodeListPage& page, std::vector<std::uint8_t>& out) {
  if (page.nodes.size() > NodeListPage::kMaxNodes) base::crash("node page with more than 16 nodes");
  encode_page(page, out);
}

Result<NodeTypesPage, CompactError> decode_node_types_page(std::span<const std::uint8_t> in) {
  return decode_page<NodeTypesPage>(in);
}

Result<NodeListPage, CompactError> decode_node_list_page(std::span<const std::uint8_t> in) {
  return decode_page<NodeListPage>(in);
}

}  // namespace ovix::core

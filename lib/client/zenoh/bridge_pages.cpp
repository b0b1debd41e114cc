#include "client/zenoh/bridge_pages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/capability.hpp"

namespace ovix::client::zenoh {
namespace {

constexpr std::string_view kTooLong = "Cannot share this device: a path is too long.";

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string exceeds(std::string_view what, std::size_t value, std::size_t max) {
  return fmt::format("Bridge capability {} {} exceeds protocol maximum {}", what, value, max);
}

Result<std::string, std::string> checked_page(std::vector<std::uint8_t> bytes) {
  if (bytes.size() > kBridgePageBuffer) {
    return fail(fmt::format("Bridge capability page encoding: {}",
                            core::to_string(core::CompactError::BufferFull)));
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<std::vector<std::string>, std::string> encode_node_type_pages(
    const std::vector<NodeTypeDescription>& entries) {
  std::vector<std::string> pages;
  pages.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    core::NodeTypesPage page;
    page.current_index = static_cast<std::uint8_t>(k);
    page.total_count = static_cast<std::uint8_t>(entries.size());
    core::NodeTypeEntry entry;
    entry.type_id = entries[k].type_id;
    for (const ResourceDescription& r : entries[k].resources) {
      if (r.path.size() > core::ResourceInfo::kMaxPath) return fail(std::string(kTooLong));
      core::ResourceInfo info =
          core::ResourceInfo::make(r.resource_id, r.path, r.access, r.schema_id, r.priority);
      info.internal = r.internal;
      entry.resources.push_back(info);
    }
    page.node_types.push_back(std::move(entry));
    std::vector<std::uint8_t> bytes;
    core::encode_node_types_page(page, bytes);
    auto checked = checked_page(std::move(bytes));
    if (!checked) return fail(checked.error());
    pages.push_back(std::move(*checked));
  }
  return pages;
}

Result<CapabilityReplies, std::string> build_bridge_capability_pages(const std::string& snapshot) {
  CapabilityReplies out;
  out.full = snapshot;
  auto parsed = read_capability_response(snapshot);
  if (!parsed) return out;
  constexpr std::size_t kMaxResources = 65535;
  constexpr std::size_t kMaxNodePosition = 255;
  constexpr std::size_t kMaxPages = 255;
  constexpr std::size_t kChunk = 64;
  if (parsed->resources.size() > kMaxResources) {
    return fail(exceeds("resource ID", parsed->resources.size(), kMaxResources));
  }
  std::vector<std::string> node_paths = {"/"};
  for (const ZenohNodeEntry& n : parsed->nodes) {
    std::string path = trim_slashes(n.path);
    if (path.empty() || std::find(node_paths.begin(), node_paths.end(), path) != node_paths.end()) {
      continue;
    }
    if (node_paths.size() > kMaxNodePosition) {
      return fail(exceeds("node type ID", node_paths.size(), kMaxNodePosition));
    }
    node_paths.push_back(std::move(path));
  }
  ZenohCapabilityResponse summary;
  summary.device_id = parsed->device_id;
  summary.firmware_version = parsed->firmware_version;
  summary.serial_number = parsed->serial_number;
  summary.flag = kPageEncodingCompact;

  const std::vector<std::string> candidates(node_paths.begin() + 1, node_paths.end());
  std::vector<std::vector<ResourceDescription>> per_node(node_paths.size());
  for (std::size_t i = 0; i < parsed->resources.size(); ++i) {
    const ZenohCapabilityEntry& e = parsed->resources[i];
    const std::string path = trim_slashes(e.path);
    const std::optional<std::size_t> found = find_resource_node(path, candidates);
    const std::size_t node = found ? *found + 1 : 0;
    std::string relative;
    if (node == 0) {
      relative = path;
    } else if (node_paths[node].size() < path.size()) {
      relative = path.substr(node_paths[node].size() + 1);
    }
    ResourceDescription d;
    d.path = std::move(relative);
    d.resource_id = static_cast<std::uint16_t>(i + 1);
    d.schema_id = e.schema_id;
    d.internal = e.internal;
    d.priority = 2;
    d.access = access_bits(e);
    per_node[node].push_back(std::move(d));
  }
  std::vector<NodeTypeDescription> entries;
  for (std::size_t n = 0; n < per_node.size(); ++n) {
    for (std::size_t at = 0; at < per_node[n].size(); at += kChunk) {
      NodeTypeDescription entry;
      entry.type_id = static_cast<std::uint8_t>(n);
      const std::size_t end = std::min(per_node[n].size(), at + kChunk);
      entry.resources.assign(per_node[n].begin() + static_cast<std::ptrdiff_t>(at),
                             per_node[n].begin() + static_cast<std::ptrdiff_t>(end));
      entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) entries.push_back({0, {}});
  if (entries.size() > kMaxPages)
    return fail(exceeds("node type page count", entries.size(), kMaxPages));
  auto type_pages = encode_node_type_pages(entries);
  if (!type_pages) return fail(type_pages.error());

  CapabilityReplies::Pages paged;
  paged.summary = write_capability_response(summary);
  paged.node_types = std::move(*type_pages);
  const std::size_t page_count = std::max<std::size_t>(1, (node_paths.size() + 15) / 16);
  for (std::size_t j = 0; j < page_count; ++j) {
    core::NodeListPage page;
    page.current_index = static_cast<std::uint8_t>(j);
    page.total_count = static_cast<std::uint8_t>(page_count);
    for (std::size_t n = 16 * j; n < std::min(node_paths.size(), 16 * j + 16); ++n) {
      if (node_paths[n].size() > core::NodeInfo::kMaxPath) return fail(std::string(kTooLong));
      page.nodes.push_back(core::NodeInfo::make(static_cast<std::uint16_t>(n),
                                                static_cast<std::uint8_t>(n), node_paths[n]));
    }
    std::vector<std::uint8_t> bytes;
    core::encode_node_list_page(page, bytes);
    auto checked = checked_page(std::move(bytes));
    if (!checked) return fail(checked.error());
    paged.nodes.push_back(std::move(*checked));
  }
  out.pages = std::move(paged);
  return out;
}

}  // namespace ovix::client::zenoh

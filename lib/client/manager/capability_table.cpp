/*
 * Turns the node types and nodes that describe a device into a flat table of resources addressed
 * by path, and answers lookups on such paths. The build first merges the type descriptions, then
 * joins each node with the resources of its type, filling the resource list and the path index
 * together. The lookups and the conversion to a shared description only read their input and keep
 * no state.
 */
#include "client/manager/capability_table.hpp"

#include "base/log/log.hpp"
#include "client/log_targets.hpp"

namespace ovix::client {
namespace {

// Removes every leading '/', while inner and trailing ones stay. The result is a view into the
// caller's string and must not outlive it.
std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}
}  // namespace

// Scans in build order, so the earlier of two entries with one path wins. The returned pointer
// refers into `table.resources` and is invalid once that vector reallocates or the table is gone;
// null means no match.
const ResourceEntry* find_capability_entry(const CapabilityTable& table, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (const ResourceEntry& e : table.resources) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

CapabilityTable build_capability_table(std::vector<NodeTypeDescription> node_types,
                                       std::vector<NodeDescription> nodes) {
  CapabilityTable table;
  // Merge the resources of each type id, in first-seen order.
  std::vector<NodeTypeDescription> merged;
  for (NodeTypeDescription& incoming : node_types) {
    // Looked up anew for each description, because a push_back into `merged` may move its elements
    // and invalidate older pointers.
    NodeTypeDescription* target = nullptr;
    for (auto& m : merged) {
      if (m.type_id == incoming.type_id) target = &m;
    }
    if (target == nullptr) {
      merged.push_back({incoming.type_id, {}});
      target = &merged.back();
    }
    const std::size_t before = target->resources.size();
    std::size_t dropped = 0;
    for (ResourceDescription& r : incoming.resources) {
      bool duplicate = false;
      // Only the resource id decides, not the path, and ids added earlier from the same
      // description count too. With id 2 present as "/rate/request", a later id 2 named "other" is
      // dropped.
      for (const auto& have : target->resources)
        duplicate = duplicate || have.resource_id == r.resource_id;
      if (duplicate) {
        OVIX_LOG_DEBUG(log_targets::kCapability,
                       "capability dedup: type_id={} dropped resource_id=0x{:04X} path='{}' (dup)",
                       incoming.type_id, r.resource_id, r.path);
        ++dropped;
        continue;
      }
      target->resources.push_back(std::move(r));
    }
    // Moving single resources out does not shrink `incoming.resources`, so its size is still the
    // number received.
    if (dropped > 0) {
      OVIX_LOG_DEBUG(log_targets::kCapability,
                     "capability dedup: type_id={} incoming={} before={} after={} dropped={}",
                     incoming.type_id, incoming.resources.size(), before, target->resources.size(),
                     dropped);
    }
    OVIX_LOG_DEBUG(log_targets::kCapability, "capability merge: type_id={} total {} resources",
                   target->type_id, target->resources.size());
  }
  // Types are copied from, not moved, since several nodes may share one: "imu" becomes both
  // "glove/imu" and "spare/imu". A node whose type id has no description adds no entry.
  for (const NodeDescription& node : nodes) {
    for (const NodeTypeDescription& type : merged) {
      if (type.type_id != node.type_id) continue;
      for (const ResourceDescription& r : type.resources) {
        const std::string_view a = strip_slashes(node.name);
        const std::string_view b = strip_slashes(r.path);
        std::string path;
        // An empty side adds no separator, so a node without a name exposes "hw_version" and not
        // "/hw_version".
        if (a.empty()) {
          path = b;
        } else if (b.empty()) {
          path = a;
        } else {
          path = std::string(a) + "/" + std::string(b);
        }
        ResourceEntry e;
        e.path = path;
        e.resource_id = r.resource_id;
        e.node_id = node.node_id;
        e.schema_id = r.schema_id;
        e.internal = r.internal;
        // Set to a constant because ResourceDescription has no encoding field to take it from.
        e.encoding = PayloadEncoding::Postcard;
        e.default_priority = r.priority;
        e.access = r.access;
        // emplace leaves an existing value alone, so `it->second` is still the old id for the
        // warning. The same path with the same id again is no collision.
        auto [it, inserted] = table.path_index.emplace(path, r.resource_id);
        if (!inserted && it->second != r.resource_id) {
          OVIX_LOG_WARN(
              log_targets::kCapability,
              "capability path collision: '{}' overwritten: old_id=0x{:04X} -> new_id=0x{:04X}",
              path, it->second, r.resource_id);
          // The index takes the later id, while the resource list keeps both entries.
          it->second = r.resource_id;
        }
        table.resources.push_back(std::move(e));
      }
    }
  }
  table.nodes = std::move(nodes);
  table.node_types = std::move(merged);
  OVIX_LOG_DEBUG(log_targets::kCapability,
                 "capability built: resource_list={}, path_index={}, nodes={}",
                 table.resources.size(), table.path_index.size(), table.nodes.size());
  return table;
}

std::optional<std::size_t> find_resource_node(std::string_view path,
                                              const std::vector<std::string>& nodes) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string& n = nodes[i];
    // The size test guards the index that follows it. For "glove/imuX", the node "glove/imu" fails
    // because the next character is 'X', and "glove" matches because it is '/'.
    const bool matches =
        path == n || (path.size() > n.size() && path.starts_with(n) && path[n.size()] == '/');
    // `>=` rather than `>` lets the later of two equally long matches win.
    if (matches && (!best || n.size() >= nodes[*best].size())) best = i;
  }
  return best;
}

ZenohCapabilityEntry capability_entry_from_resource(const ResourceEntry& entry) {
  ZenohCapabilityEntry out;
  out.path = entry.path;
  out.schema_id = entry.schema_id;
  out.can_get = (entry.access & kAccessGet) != 0;
  out.can_set = (entry.access & kAccessSet) != 0;
  out.can_sub = (entry.access & kAccessSub) != 0;
  out.can_pub = (entry.access & kAccessPub) != 0;
  out.can_exec = (entry.access & kAccessExec) != 0;
  out.internal = entry.internal;
  // Fixed, in line with the constant encoding that the build assigns.
  out.serde_format = "postcard";
  return out;
}

}  // namespace ovix::client

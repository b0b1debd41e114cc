#pragma once

// The capability answers a bridge prepares once at its start: the full response as the
// snapshot gave it, and the paged form (summary, node-type pages, node pages).

#include <string>
#include <vector>

#include "base/result.hpp"
#include "client/zenoh/capability_records.hpp"
#include "client/zenoh/keys.hpp"

namespace ovix::client::zenoh {

/// The largest encoded page a bridge serves.
inline constexpr std::size_t kBridgePageBuffer = 8192;

/// The answers of a snapshot (a full capability response as compact JSON). A snapshot that does
/// not parse gives the full response alone; a device that exceeds the page limits fails with
/// the text that makes it unshareable.
Result<CapabilityReplies, std::string> build_bridge_capability_pages(const std::string& snapshot);

/// One compact page per node-type entry, in order.
Result<std::vector<std::string>, std::string> encode_node_type_pages(
    const std::vector<NodeTypeDescription>& entries);

}  // namespace ovix::client::zenoh

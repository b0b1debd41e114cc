#pragma once

// Test helper: edits a connected client manager's resource table in place, for what the
// device protocol's capability pages cannot carry (payload encodings, declared schema ids).

#include <mutex>
#include <string_view>

#include "client/manager/client_manager.hpp"

namespace ovix::client::testing {

struct CapabilityEditor {
  /// Sets the payload encoding (and, when given, the schema id) of the entry with this path;
  /// false when there is none.
  static bool set(ClientManager& manager, std::string_view path, PayloadEncoding encoding,
                  std::optional<std::uint16_t> schema_id = std::nullopt) {
    std::unique_lock guard(manager.capability_lock_);
    for (ResourceEntry& e : manager.capabilities_.resources) {
      if (e.path != path) continue;
      e.encoding = encoding;
      if (schema_id) e.schema_id = *schema_id;
      return true;
    }
    return false;
  }
};

}  // namespace ovix::client::testing

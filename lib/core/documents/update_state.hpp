#pragma once

// The self-update's memory of its last release lookup, kept as `~/.ovix/cli/state.json`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core::documents {

/// When the program last looked for a release, what it saw, and when it last told the user.
/// Times are UNIX seconds.
struct UpdateState {
  std::uint64_t checked_at = 0;
  std::string current_version;
  std::string latest_version;
  std::string latest_url;
  /// 0 when absent; never null.
  std::uint64_t notified_at = 0;
};
OVIX_FIELDS(UpdateState, checked_at, current_version, latest_version, latest_url, notified_at);

namespace internal {
inline constexpr FieldNote kUpdateStateDefaults[] = {{"notified_at", "", "0"}};
}  // namespace internal

/// Decodes the whole bytes of a state file: one `UpdateState`, then whitespace only.
base::json::JsonResult<UpdateState> decode_update_state(std::string_view bytes);

}  // namespace ovix::core::documents

namespace ovix::core {

template <>
struct TypeTraits<documents::UpdateState> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes =
      documents::internal::kUpdateStateDefaults;
};

}  // namespace ovix::core

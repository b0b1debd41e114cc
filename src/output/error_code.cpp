/*
 * Holds the one table that gives each error code its name and exit code, and derives everything
 * else from it. The code's number is the row index, so lookups by code are direct and lookups by
 * name return the row found. The category is not stored: it follows from the exit code. To add a
 * code, change the enumerator list, the row at the same position and the count together.
 */
#include "output/error_code.hpp"

#include <array>

namespace ovix::cli {
namespace {

// The names are string literals with static storage, so the views handed out stay valid for the
// whole run.
struct CodeEntry {
  std::string_view name;
  std::uint8_t exit_code;
};

// Indexed by the code's number. Codes of one category are contiguous.
constexpr std::array<CodeEntry, kCliErrorCodeCount> kCodes{{
    {"operation_cancelled", 0},
    {"readback_mismatch", 1},
    {"write_failed", 1},
    {"flash_failed", 1},
    {"restore_incomplete", 1},
    {"sdk_error", 1},
    {"outcome_unknown", 1},
    {"solve_failed", 1},
    {"write_rejected", 1},
    {"not_back", 1},
    {"unknown_command", 2},
    {"unknown_option", 2},
    {"invalid_value", 2},
    {"missing_argument", 2},
    {"missing_action", 2},
    {"conflicting_options", 2},
    {"missing_yes", 2},
    {"ambiguous_device", 2},
    {"not_applicable", 2},
    {"object_not_found", 2},
    {"object_exists", 2},
    {"protected_object", 2},
    {"invalid_input_file", 2},
    {"invalid_config", 2},
    {"no_terminal", 2},
    {"option_not_accepted", 2},
    {"access_not_supported", 2},
    {"program_parameter", 2},
    {"ambiguous_name", 2},
    {"name_taken", 2},
    {"address_in_use", 2},
    {"port_in_use", 2},
    {"version_withdrawn", 2},
    {"fault_present", 3},
    {"joint_offline", 3},
    {"effort_limit_high", 3},
    {"firmware_incompatible", 3},
    {"state_mismatch", 3},
    {"dependency_missing", 3},
    {"no_display", 3},
    {"not_writable", 3},
    {"check_failed", 3},
    {"unsupported_platform", 3},
    {"not_readable", 3},
    {"cli_outdated", 3},
    {"model_load_failed", 3},
    {"build_failed", 3},
    {"sdk_incompatible", 3},
    {"calibration_missing", 3},
    {"data_check_failed", 3},
    {"validation_failed", 3},
    {"address_conflict", 3},
    {"firmware_rejected", 3},
    {"device_not_found", 4},
    {"no_device", 4},
    {"no_route", 4},
    {"connection_refused", 4},
    {"no_response", 4},
    {"connection_lost", 4},
    {"source_unreachable", 4},
    {"checksum_mismatch", 4},
    {"blocked_by_host", 4},
    {"session_held", 4},
    {"shared_channel_unavailable", 4},
    {"operation_in_progress", 4},
    {"no_data", 4},
    {"not_reached", 4},
    {"wait_expired", 4},
    {"source_timeout", 4},
    {"request_timeout", 4},
    {"check_timeout", 4},
    {"internal_error", 70},
    {"interrupted", 130},
}};

// Ties the count to the enumerators: `Interrupted` is 72, and 72 + 1 is 73. It must therefore stay
// the last enumerator.
static_assert(static_cast<std::size_t>(CliErrorCode::Interrupted) + 1 == kCliErrorCodeCount);

// Indexed by the number of `ErrorCategory`, so both orders must match: `Refused` is 2 and finds
// "refused".
constexpr std::array<std::string_view, 6> kCategoryWords{"failed",      "usage",    "refused",
                                                         "unavailable", "internal", "cancelled"};

// Both lookups by code go through here, so they share the fallback: a value of 200 gives the row
// of `InternalError`, name "internal_error" and exit code 70.
const CodeEntry& entry(CliErrorCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  // An out-of-range value can only come from a cast by our own code; report it as the
  // internal error rather than reading past the table.
  return index < kCodes.size() ? kCodes[index]
                               : kCodes[static_cast<std::size_t>(CliErrorCode::InternalError)];
}

}  // namespace

std::string_view error_code_name(CliErrorCode code) noexcept { return entry(code).name; }

std::uint8_t error_code_exit_code(CliErrorCode code) noexcept { return entry(code).exit_code; }

// Matches exact values only. 0 falls to the default, which is why `OperationCancelled` has no
// category, and so do 129 and 143.
std::optional<ErrorCategory> category_of_exit_code(int exit_code) noexcept {
  switch (exit_code) {
    case 1:
      return ErrorCategory::Failed;
    case 2:
      return ErrorCategory::Usage;
    case 3:
      return ErrorCategory::Refused;
    case 4:
      return ErrorCategory::Unavailable;
    case 70:
      return ErrorCategory::Internal;
    case 130:
      return ErrorCategory::Cancelled;
    default:
      return std::nullopt;
  }
}

// Uses the table's exit code, not the one the process ends with, so `Interrupted` is "cancelled"
// even when the process ends with 143.
std::optional<ErrorCategory> error_category_index(CliErrorCode code) noexcept {
  return category_of_exit_code(error_code_exit_code(code));
}

// `category` must be one of the enumerators, since its number is used as the index directly.
std::string_view error_category_word(ErrorCategory category) noexcept {
  return kCategoryWords[static_cast<std::size_t>(category)];
}

// A linear search with an exact, case-sensitive match; "write_failed" is found in row 2 and gives
// `WriteFailed`.
std::optional<CliErrorCode> error_code_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].name == name) return static_cast<CliErrorCode>(i);
  }
  return std::nullopt;
}

// The range is checked before the cast because the enum is one byte wide: 256 would otherwise
// become 0, which is `OperationCancelled`.
std::optional<CliErrorCode> error_code_from_index(unsigned index) noexcept {
  if (index >= kCodes.size()) return std::nullopt;
  return static_cast<CliErrorCode>(index);
}

}  // namespace ovix::cli

#pragma once

// The records the firmware executors report: the rollback outcome (a TOML document returned
// as the rollback's result text) and the progress reports sent while a procedure runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::sdk {

/// The firmware versions of a device at one moment; absent fields are left out.
struct VersionSnapshotToml {
  std::optional<std::string> firmware_version;
  std::optional<std::string> master_version_detail_hex;
  std::optional<std::string> slave_version_hex;
};

struct RollbackOutcome {
  std::uint32_t slave_bitmap = 0;  ///< the subordinate controllers addressed, one bit each
  std::uint64_t duration_ms = 0;
  VersionSnapshotToml before;
  VersionSnapshotToml after;
};

inline constexpr std::string_view kRollbackLogTarget =
    "ovix_sdk::execute::executors::upgrade::rollback";

/// The outcome as a TOML document, fields in order, `before` and `after` as tables. A value
/// that TOML cannot hold (a duration beyond the signed 64-bit range) logs the warning
/// "Failed to serialize rollback outcome: <error>" and gives an empty text.
std::string rollback_outcome_text(const RollbackOutcome& outcome);

/// A progress report: the event "upgrade" or "rollback" with its properties.
struct ProgressReport {
  std::string event;
  std::uint8_t state = 0;
  std::uint8_t percent = 0;
  std::string message;

  friend bool operator==(const ProgressReport&, const ProgressReport&) = default;
};

using ProgressSink = std::function<void(const ProgressReport&)>;

/// Build the report of the procedure and pass it to `sink` (nothing when `sink` is empty).
void report_upgrade_progress(const ProgressSink& sink, std::uint8_t state, std::uint8_t percent,
                             std::string message);
void report_rollback_progress(const ProgressSink& sink, std::uint8_t state, std::uint8_t percent,
                              std::string message);

}  // namespace ovix::sdk

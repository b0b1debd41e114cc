/*
 * Turns a rollback outcome into a TOML document and passes progress reports to a caller's sink.
 * The outcome's plain fields are written first, then its two version snapshots as tables. The two
 * progress functions share one helper and differ only in the event name.
 */
#include "sdk/storage/upgrade_records.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "sdk/storage/toml_writer.hpp"

namespace ovix::sdk {
namespace {

void write_snapshot(TomlWriter& w, std::string_view name, const VersionSnapshotToml& s) {
  // The header is written even when the three versions are absent, so a reader still finds the
  // table, empty.
  w.table(name);
  if (s.firmware_version) w.string("firmware_version", *s.firmware_version);
  if (s.master_version_detail_hex) {
    w.string("master_version_detail_hex", *s.master_version_detail_hex);
  }
  if (s.slave_version_hex) w.string("slave_version_hex", *s.slave_version_hex);
}

void report(const ProgressSink& sink, std::string_view event, std::uint8_t state,
            std::uint8_t percent, std::string message) {
  // Calling an empty std::function would throw, hence the test. The report is a temporary, so a
  // sink that needs it after the call must copy it.
  if (sink) sink(ProgressReport{std::string(event), state, percent, std::move(message)});
}

}  // namespace

std::string rollback_outcome_text(const RollbackOutcome& outcome) {
  // Checked before anything is written: past 2^63 - 1 the cast below would turn the duration
  // negative.
  if (outcome.duration_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    OVIX_LOG_WARN(kRollbackLogTarget, "Failed to serialize rollback outcome: {}",
                  "u64 value was too large");
    return {};
  }
  TomlWriter w;
  // These keys must come before the snapshots, since a key after a "[before]" header would belong
  // to that table.
  w.integer("slave_bitmap", outcome.slave_bitmap);
  w.integer("duration_ms", static_cast<std::int64_t>(outcome.duration_ms));
  write_snapshot(w, "before", outcome.before);
  write_snapshot(w, "after", outcome.after);
  return std::move(w).text();
}

void report_upgrade_progress(const ProgressSink& sink, std::uint8_t state, std::uint8_t percent,
                             std::string message) {
  report(sink, "upgrade", state, percent, std::move(message));
}

void report_rollback_progress(const ProgressSink& sink, std::uint8_t state, std::uint8_t percent,
                              std::string message) {
  report(sink, "rollback", state, percent, std::move(message));
}

}  // namespace ovix::sdk

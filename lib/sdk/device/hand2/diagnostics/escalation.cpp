/*
 * Keeps the fault-code history of one device on disk and converts it to and from the sets the
 * diagnostics builder works with. Loading gives an empty record whenever the file yields no usable
 * one, so callers need no error path. Loading and saving share one parser, so a file that loading
 * rejects is also one that saving moves aside instead of overwriting.
 */
#include "sdk/device/hand2/diagnostics/escalation.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/log/log.hpp"
#include "core/codec/json_text.hpp"
#include "core/codec/json_write.hpp"
#include "core/documents/documents.hpp"
#include "platform/damaged_file.hpp"
#include "sdk/device/hand2/diagnostics/evidence_record.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/storage/atomic_file.hpp"
#include "sdk/storage/home_dir.hpp"

namespace ovix::sdk {

// Without a home directory the path is relative to the working directory, so the record then
// depends on where the program was started.
std::filesystem::path escalation_record_path(std::string_view serial) {
  auto home = resolve_home_dir();
  const std::filesystem::path base = home ? *home : std::filesystem::path(".");
  return base / ".ovix" / "diagnostics" / evidence_folder_name(serial) / "escalation.json";
}

namespace {

// The record in `bytes`, or why it is none this program can read.
Result<EscalationRecord, std::string> parse_escalation_record(std::string_view bytes) {
  auto record = core::codec::from_json_text<EscalationRecord>(bytes);
  if (!record) return fail(record.error().text());
  // The version is checked after parsing, so a newer file with the same layout is still rejected.
  if (record->version != 1) return fail(fmt::format("unknown version {}", record->version));
  return std::move(*record);
}

}  // namespace

EscalationRecord load_escalation_record(const std::filesystem::path& path) {
  auto bytes = read_file_no_links(path);
  if (!bytes) {
    // A missing file is normal for a device without history, so it gives the empty record without
    // a warning.
    if (bytes.error() != ENOENT) {
      OVIX_LOG_WARN(kDiagnosticsTarget, "escalation record: read {} failed: {}", path.string(),
                    std::strerror(bytes.error()));
    }
    return {};
  }
  auto record = parse_escalation_record(*bytes);
  if (!record) {
    OVIX_LOG_WARN(kDiagnosticsTarget, "escalation record: {} cannot be read: {}, starting over",
                  path.string(), record.error());
    return {};
  }
  return std::move(*record);
}

// The record is taken by value because its version is overwritten: whatever the caller set, the
// file says 1.
bool save_escalation_record(const std::filesystem::path& path, EscalationRecord record) {
  record.version = 1;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    OVIX_LOG_WARN(kDiagnosticsTarget, "escalation record: write {} failed: {}", path.string(),
                  ec.message());
    return false;
  }
  // A file this program cannot read (damaged, or another version's) is kept aside, never
  // replaced; when it cannot be moved, nothing is written.
  if (auto existing = read_file_no_links(path)) {
    if (auto parsed = parse_escalation_record(*existing); !parsed) {
      auto moved = platform::move_damaged_file_aside(path, "escalation record", parsed.error());
      // If the file vanished between the read and the move there is nothing left to preserve, and
      // the write goes on.
      if (!moved && moved.error() != std::errc::no_such_file_or_directory) return false;
    }
  }
  std::string text;
  text.reserve(128);
  text += core::codec::to_json_text(record, base::json::Style::Pretty);
  auto temp = path;
  // Replaces ".json" by ".json.tmp", giving a file in the same directory as the target, as a
  // rename needs to stay on one file system.
  temp.replace_extension("json.tmp");
  if (auto failed = replace_file_via(temp, path, text)) {
    OVIX_LOG_WARN(kDiagnosticsTarget, "escalation record: write {} failed: {}", path.string(),
                  std::strerror(failed->error));
    return false;
  }
  return true;
}

// Each entry goes into seen and then into exactly one of escalated, cleared or pending, with
// escalated taking precedence over cleared.
EscalationState escalation_state_from(const EscalationRecord& record) {
  EscalationState state;
  for (const auto& seen : record.seen) {
    const DiagPair pair{seen.component, seen.code};
    state.seen.emplace(pair, seen.first_seen_unix_s);
    if (seen.escalated) {
      state.escalated.insert(pair);
    } else if (seen.cleared) {
      state.cleared.insert(pair);
    } else {
      state.pending.emplace_back(pair, seen.first_seen_unix_s);
    }
  }
  return state;
}

// Pending is not stored: an entry with both flags false becomes pending again on loading. Entries
// follow the map's order, by component and then by code.
EscalationRecord escalation_record_from(const EscalationState& state) {
  EscalationRecord record;
  for (const auto& [pair, first_seen] : state.seen) {
    record.seen.push_back({pair.first, pair.second, first_seen, state.cleared.contains(pair),
                           state.escalated.contains(pair)});
  }
  return record;
}

}  // namespace ovix::sdk

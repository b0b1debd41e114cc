#pragma once

// The per-device escalation record of a second-generation hand: which fault codes were ever
// seen, which cleared since and which were escalated, kept across connections in
// `~/.ovix/diagnostics/<device>/escalation.json`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/documents/escalation.hpp"

namespace ovix::sdk {

using core::documents::EscalationRecord;
using core::documents::SeenCode;

using DiagPair = std::pair<std::uint8_t, std::uint16_t>;

/// The escalation state the diagnostics builder keeps.
struct EscalationState {
  std::map<DiagPair, std::uint64_t> seen;  // first seen, Unix seconds
  std::set<DiagPair> escalated;
  std::set<DiagPair> cleared;
  std::vector<std::pair<DiagPair, std::uint64_t>> pending;
  bool dirty = false;
};

/// Home (".", when none resolves) / ".ovix/diagnostics" / folder of `serial` / "escalation.json".
std::filesystem::path escalation_record_path(std::string_view serial);

/// The record at `path`; the empty record (with a warning) when it is missing, unreadable,
/// unparsable or of another version than 1.
EscalationRecord load_escalation_record(const std::filesystem::path& path);

/// Writes `record` as version 1, pretty-printed, through "escalation.json.tmp" and a rename;
/// a failure is a warning. A file in place that is no version-1 record (damaged, or written
/// by another version) is moved aside first (`platform::move_damaged_file_aside`, said on
/// standard error); when it cannot be moved nothing is written. Returns whether the file was
/// replaced.
bool save_escalation_record(const std::filesystem::path& path, EscalationRecord record);

/// The state a loaded record gives.
EscalationState escalation_state_from(const EscalationRecord& record);

/// The record of a state: one entry per seen code.
EscalationRecord escalation_record_from(const EscalationState& state);

}  // namespace ovix::sdk

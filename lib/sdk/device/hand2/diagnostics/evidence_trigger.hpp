#pragma once

// The decision whether a second-generation hand's diagnostics snapshot calls for keeping a
// piece of evidence on disk, with its per-hand state and the ten-minute throttle per code, and
// the classification rules of diagnostics codes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovix::sdk {

/// The component number of the link between the hand and the host.
inline constexpr std::uint8_t kHostComponent = 99;
/// How long a code that was part of a trigger is held back from the next one.
inline constexpr std::chrono::seconds kEvidenceCodeThrottle{600};

/// One diagnostics code of a component entry, as far as the evidence rules read it.
struct DiagCode {
  std::uint16_t code = 0;
  bool active = false;
  bool escalated = false;
  std::string display_level;  ///< "red", "yellow", ...
};

/// One diagnosed component of the hand.
struct DiagComponentEntry {
  std::uint8_t component = 0;
  std::uint8_t status = 0;  ///< 0 is healthy
  std::uint8_t audience = 0;
  std::vector<DiagCode> codes;
};

/// A diagnostics snapshot of the hand, as far as the evidence rules read it.
struct DiagSnapshot {
  std::vector<DiagComponentEntry> entries;
  std::uint32_t marker = 0;  ///< non-zero: a marked snapshot
};

/// (component, code), ordered by component and then code.
using DiagCodeKey = std::pair<std::uint8_t, std::uint16_t>;

/// Evidence that is due, with the codes it is about.
struct DiagnosticsTrigger {
  std::vector<DiagCodeKey> codes;  ///< ordered by component and code
  std::string reason;  ///< "reconnect", "connect_with_red_code", "red_code" or "host_link"
  std::uint32_t repeats_since_last = 0;
  std::optional<std::uint8_t> component;  ///< "red_code" only, when all codes share one
  friend bool operator==(const DiagnosticsTrigger&, const DiagnosticsTrigger&) = default;
};

/// The state of one hand's trigger decision; belongs to its diagnostics task (no locking).
struct EvidenceTriggerState {
  using Instant = std::chrono::steady_clock::time_point;
  std::map<DiagCodeKey, Instant> last_reports;
  std::map<DiagCodeKey, std::uint32_t> held_back;
  std::set<DiagCodeKey> previous_red;
  std::set<DiagCodeKey> previous_host_link;
  bool seen = false;       ///< a marked snapshot has been evaluated before
  bool link_lost = false;  ///< an unhealthy host link was seen; "reconnect" is armed
};

/// Escalated, or displayed "red".
bool is_red_code(const DiagCode& code) noexcept;
/// Not escalated and displayed "yellow".
bool is_yellow_code(const DiagCode& code) noexcept;
/// Active and red.
bool is_active_red_code(const DiagCode& code) noexcept;
/// "internal" 1, "test" 2, anything else 0 (general).
std::uint8_t parse_diag_audience(std::string_view text) noexcept;

/// The entry of `component`, or nullptr.
const DiagComponentEntry* find_component_entry(const DiagSnapshot& snapshot,
                                               std::uint8_t component) noexcept;

/// True when the code was never reported or last reported 600 s or more before `now`; otherwise
/// counts one held-back repeat of it and answers false.
bool should_report_code(EvidenceTriggerState& state, DiagCodeKey code,
                        EvidenceTriggerState::Instant now);
/// Marks `codes` as reported at `now` and returns the sum of their held-back repeats, which
/// are cleared.
std::uint32_t record_code_reports(EvidenceTriggerState& state,
                                  const std::vector<DiagCodeKey>& codes,
                                  EvidenceTriggerState::Instant now);

/// Decides for one snapshot whether evidence is due, updating `state`. `now` is monotonic.
std::optional<DiagnosticsTrigger> evaluate_evidence_trigger(EvidenceTriggerState& state,
                                                            const DiagSnapshot& snapshot,
                                                            EvidenceTriggerState::Instant now);

}  // namespace ovix::sdk

#pragma once

// Fault-code texts of gloves and second-generation hands: full and composite code texts,
// catalog descriptions with the fallbacks for unknown codes, the hand's component names, the
// lines of the error-code log, and the derivation of code events from the devices' code frames.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/level.hpp"
#include "core/catalog/fault_codes.hpp"
#include "core/schema/types/errors_hms.hpp"

namespace ovix::sdk {

using base::log::Level;

/// The code catalog and device prefix of a device kind.
struct CodeDevice {
  std::uint8_t prefix;
  const core::FaultCodeInfo* (*find)(std::uint16_t) noexcept;
};
inline constexpr CodeDevice kHandCodes{0x01, &core::find_hand_fault_code};
inline constexpr CodeDevice kGloveCodes{0x11, &core::find_glove_fault_code};

/// (component, code).
using CodePair = std::pair<std::uint8_t, std::uint16_t>;

/// "{:02X}-{:02}-{:04X}" of prefix, component and code ("11-03-0091").
std::string format_error_code(std::uint8_t prefix, std::uint8_t component, std::uint16_t code);

/// "E-{:02X}-{}-{:04X}": the components ascending without repeats, joined by "/"
/// ("E-01-2/7-0091").
std::string format_composite_code(std::uint8_t prefix, std::span<const std::uint8_t> components,
                                  std::uint16_t code);

/// The catalog's name of `code`, or "Unknown".
std::string_view fault_code_name(const CodeDevice& device, std::uint16_t code) noexcept;

/// `warn` for a catalog code of severity "Warning", `error` for every other and unknown code.
Level fault_code_level(const CodeDevice& device, std::uint16_t code) noexcept;

/// Node code of a hand component: "SBOARD", "F{}S{}" for 1-25, the catalog's code ("BUS3"),
/// else "NODE_{}".
std::string hand_node_code(std::uint8_t id);

/// Label of a hand component in log lines: "sboard", "index_mcp_abd (F1S2)",
/// "palm_imu (IMU_PALM)", "node_26 (NODE_26)".
std::string hand_component_log_label(std::uint8_t id);

/// Label of a glove module in log lines: its module name ("EMF_RX_INDEX"), else "module_{}".
std::string glove_component_log_label(std::uint8_t id);

/// The active-code line at the code's level: "{device} {node} state={state} error={full}({name})
/// component_id={id} desc={} cause={} resolution={} clear_policy={}".
std::pair<Level, std::string> describe_active_code(const CodeDevice& device,
                                                   std::string_view device_name,
                                                   std::string_view node_label,
                                                   std::string_view state, std::uint8_t component,
                                                   std::uint16_t code);

/// The cleared line, at info.
std::pair<Level, std::string> describe_cleared_code(const CodeDevice& device,
                                                    std::string_view device_name,
                                                    std::string_view node_label,
                                                    std::uint8_t component, std::uint16_t code);

/// "uptime+{}.{:03}s" below 10^15 us, else the UTC time as RFC 3339 with milliseconds and "Z",
/// or "{}us" when that is no representable date.
std::string render_device_time(std::uint64_t us);

// ---- code events of the hand's code stream ----

enum class CodeEventKind : std::uint8_t {
  Attached = 0,
  BeforePowerOff = 1,
  Activated = 2,
  Cleared = 3,
  Missed = 4,
  BeforePowerOffLost = 5,
};

struct CodeEvent {
  CodeEventKind kind{};
  /// The component, or a count / the rising flag for kinds 0, 4 and 5.
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  /// Kind 0: power_on_total_s, power_on_s, fault_free_sec, last_fall_s.
  std::uint32_t values[4] = {0, 0, 0, 0};

  friend bool operator==(const CodeEvent&, const CodeEvent&) = default;
};

/// Per-device state of the code tracker; starts empty at every attach.
struct CodeTrackerState {
  std::uint32_t frames = 0;
  bool attached = false;
  std::set<CodePair> active;
};

/// The result of comparing a listed code set with the previously active one.
struct CodeTransitions {
  std::vector<CodePair> cleared;    // in pair order
  std::vector<CodePair> activated;  // in list order
  std::set<CodePair> active;        // the new active set
};

/// Compares `listed` with `active`. With `truncation`, a pair no longer listed stays active
/// when the list holds at least `cut_limit` entries and the pair sorts after the last listed
/// entry (a lower code, or the same code with a higher component), or when its component is
/// named in `truncated` and its code is below the lowest code still listed for it. Code 0 is
/// never activated; listed code-0 pairs join the new set only with `keep_zero`.
CodeTransitions code_transitions(const std::set<CodePair>& active,
                                 std::span<const core::HmsErrorCode> listed, bool truncation,
                                 std::size_t cut_limit, std::span<const std::uint8_t> truncated,
                                 bool keep_zero);

/// The events of one frame of the hand's code stream.
std::vector<CodeEvent> derive_code_events(CodeTrackerState& state,
                                          const core::HmsCodesFrame& frame);

/// The active pairs as a list, in set order.
std::vector<CodePair> active_pairs(const CodeTrackerState& state);

/// One line to write, with the flags of `write_error_code_line`.
struct CodeLine {
  bool file_only = false;
  Level level = Level::Info;
  std::string message;

  friend bool operator==(const CodeLine&, const CodeLine&) = default;
};

/// The error-code log lines of the hand's events, in event order.
std::vector<CodeLine> hand_code_event_lines(std::string_view device_name,
                                            std::span<const CodeEvent> events);

/// The "{} still active: {}" line (error when any listed code is error level, else warn), or
/// nothing when no pair with a code other than 0 is left.
std::optional<std::pair<Level, std::string>> summarize_active_codes(
    const CodeDevice& device, std::string_view device_name, std::span<const CodePair> pairs);

// ---- terminal sentences ----

/// A code event of the terminal sentences.
enum class SentenceKind : std::uint8_t { Raised = 0, Cleared = 1, BeforePowerOff = 2, Earlier = 3 };

struct SentenceEvent {
  std::uint16_t code = 0;
  SentenceKind kind{};
  std::vector<std::uint8_t> components;
};

/// One terminal sentence per event: "{prefix} {components} title (E-..). remedy." and its
/// cleared, before-power-off and earlier forms. Components are named by `name_of`.
std::vector<std::pair<Level, std::string>> code_sentences(const CodeDevice& device,
                                                          std::string_view prefix,
                                                          std::span<const SentenceEvent> events,
                                                          std::string (*name_of)(std::uint8_t));

/// The sentence events of the hand events of kinds 1 to 3, grouped by kind and code in order
/// of first appearance.
std::vector<SentenceEvent> hand_sentence_events(std::span<const CodeEvent> events);

// ---- glove events ----

struct GloveLogEvent {
  enum class Kind : std::uint8_t {
    Attached,
    BeforePowerOff,
    BeforePowerOffLost,
    History,
    HistoryOverflow,
    Active,
    Cleared,
    Missed,
  };
  Kind kind{};
  std::uint8_t component = 0;
  std::uint16_t code = 0;
  /// attached: power_on_s, fault_free_sec, last_fall_s; counts in [0].
  std::uint32_t values[3] = {0, 0, 0};
  core::HmsErrorHistoryEntry history{};
};

struct GloveErrorCodeState {
  std::vector<GloveLogEvent> pending_history;
  std::set<CodePair> active;
  std::uint32_t frames = 0;
  bool attached = false;
};

std::vector<GloveLogEvent> events_for_frame(GloveErrorCodeState& state,
                                            const core::HmsCodesFrame& frame);
std::vector<GloveLogEvent> events_for_history(const core::HmsErrorHistory& history);
std::vector<CodePair> active_code_list(const GloveErrorCodeState& state);

/// The key of a glove event: (kind << 24) | (component << 16) | code, with kind 0 for an
/// active code, 1 for a cleared one, 2 for one active before power-off and 3 for a history entry
/// no longer active; 0xFF000000 for every other event (an active history entry too).
std::uint32_t glove_event_key(const GloveLogEvent& event) noexcept;

/// The error-code log lines of glove events.
std::vector<CodeLine> glove_event_lines(std::string_view device_name,
                                        std::span<const GloveLogEvent> events);

}  // namespace ovix::sdk

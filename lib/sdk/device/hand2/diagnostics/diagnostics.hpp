#pragma once

// The second-generation hand's diagnostics report: one record per tick with an entry per
// component (whole device, joints, finger buses, fingertips, palm IMU, host link), each with
// its state, level, message, codes and measured values, built from the latest device frame and
// the host-link statistics; and the fault-code tracking across frames (seen, cleared,
// escalated) that the escalation record keeps.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "core/schema/types/diagnostics.hpp"
#include "core/schema/types/errors_hms.hpp"
#include "sdk/device/hand2/diagnostics/escalation.hpp"

namespace ovix::sdk::diagnostics {

enum class ComponentState : std::uint8_t { Online, Confirming, Offline, NotInstalled, Unknown };
/// Ordered: a higher level is worse.
enum class DiagLevel : std::uint8_t { Ok, Warn, Stale, Error };
enum class DiagAudience : std::uint8_t { User, Internal, Test };

std::string_view to_string(ComponentState state) noexcept;
std::string_view to_string(DiagLevel level) noexcept;
std::string_view to_string(DiagAudience audience) noexcept;

/// "internal" 1, "test" 2, anything else 0.
std::uint8_t parse_audience(std::string_view text) noexcept;
/// The viewer's audience as kept by a diagnostics task: 0 user, 1 internal, 2 test; a value
/// that reads as none of them gives 0 (user).
std::uint8_t viewer_audience(std::uint8_t kept) noexcept;

/// A device state byte: 0 confirming, 1 online, 2 offline, 3 not installed, above unknown.
ComponentState state_from_device(std::uint8_t byte) noexcept;

struct DiagValue {
  std::string_view name;
  std::string_view unit;
  std::string_view stat;
  std::optional<double> value;
};

struct DiagCode {
  std::uint16_t code = 0;
  std::string full_code;
  std::string_view name;
  bool active = false;
  std::string_view display_level;
  std::uint8_t grade = 0;
  bool escalated = false;
  std::uint8_t audience = 0;
};

struct ComponentDiagnostics {
  std::uint8_t id = 0;
  std::string name;
  std::string_view kind;
  std::uint8_t audience = 0;
  ComponentState state = ComponentState::Unknown;
  DiagLevel level = DiagLevel::Ok;
  std::string message;
  std::string action;
  std::vector<DiagCode> codes;
  std::vector<DiagValue> values;
  std::optional<std::uint64_t> sampled_at_us;
};

struct Diagnostics {
  std::uint64_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::string serial_number;
  DiagLevel level = DiagLevel::Ok;
  std::optional<std::uint32_t> device_frame_seq;
  std::vector<ComponentDiagnostics> components;
  std::vector<DiagCode> before_power_off;
  // Not serialized.
  bool live = false;
  DiagLevel own_device_level = DiagLevel::Ok;
};

/// The JSON object of a record, keys sorted by their bytes.
base::json::Value to_json(const Diagnostics& record);
base::json::Value to_json(const ComponentDiagnostics& component);
base::json::Value to_json(const DiagCode& code);
base::json::Value to_json(const DiagValue& value);

/// The host link as the diagnostics task measured it over the last second.
struct HostLinkStats {
  std::optional<double> loss_rate;
  std::optional<std::uint64_t> reordered_frames;
  std::optional<std::uint64_t> duplicate_frames;
  std::optional<std::uint64_t> dropped_frames;
  std::optional<std::uint64_t> request_retries;
  std::optional<std::uint64_t> request_timeouts;
  std::optional<std::uint64_t> frame_interval_ms;
  std::vector<std::uint16_t> active_codes;
  std::vector<std::uint16_t> inactive_codes;
  std::uint64_t connected_s = 0;
  bool connected = false;
};

using Pair = DiagPair;

/// The builder's state, one per hand, kept between ticks.
struct DiagnosticsTracker {
  std::vector<ComponentDiagnostics> components_cache;
  std::vector<std::pair<Pair, std::uint64_t>> pending;
  std::optional<std::uint32_t> last_device_frame_seq;
  std::optional<std::uint32_t> last_power_on_s;
  std::uint64_t seq = 0;
  std::map<std::uint8_t, std::uint8_t> no_data_counts;
  std::set<Pair> active;
  std::set<Pair> cleared;
  std::set<Pair> escalated;
  std::map<Pair, std::uint64_t> seen;
  std::uint64_t now_s = 0;
  bool dirty = false;

  /// A tracker that continues from a stored escalation state.
  static DiagnosticsTracker from_escalation(const EscalationState& state);
  /// The escalation state to store.
  EscalationState escalation_state() const;
};

using DeviceFrame = std::variant<std::monostate, core::DiagFrame, core::HmsCodesFrame>;

struct TickInput {
  std::string serial_number;
  std::uint64_t now_us = 0;
  DeviceFrame frame;
  HostLinkStats host;
  /// 0: the device offers "diag_frame"; 1: only "hms_codes"; 2: neither.
  std::uint8_t support_state = 0;
  /// The viewer's audience of the filtered view.
  std::uint8_t audience = 0;
};

struct TickOutput {
  Diagnostics full;
  Diagnostics filtered;
};

TickOutput build_diagnostics(DiagnosticsTracker& tracker, const TickInput& input);

// Building blocks, exposed for the detail report and tests.
ComponentDiagnostics new_component(std::uint8_t id);
DiagCode make_diag_code(const DiagnosticsTracker& tracker, std::uint8_t component,
                        std::uint16_t code, bool active);
void component_level(ComponentDiagnostics& component, bool no_data);
void component_message(ComponentDiagnostics& component);

}  // namespace ovix::sdk::diagnostics

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/command.hpp"
#include "commands/common/device_kind.hpp"

namespace ovix::cli {

/// Which devices a command is for.
struct AppliesTo {
  enum class Kind : unsigned char { All, Only, NotApplicable };
  Kind kind = Kind::NotApplicable;
  std::vector<DeviceKind> only;  ///< the list of `Only`, in its stored order
};

/// How many devices a command targets.
struct TargetPolicy {
  enum class Kind : std::uint64_t { One = 0, AtMost = 1, Every = 2, NoDevice = 3 };
  Kind kind = Kind::NoDevice;
  std::uint64_t count = 0;  ///< the limit of `AtMost`
};

/// Selector bits of `CommandSpec::selectors`.
namespace selector {
inline constexpr std::uint8_t kSn = 1u << 0;
inline constexpr std::uint8_t kHandedness = 1u << 1;
inline constexpr std::uint8_t kDeviceType = 1u << 2;
inline constexpr std::uint8_t kAddress = 1u << 3;
inline constexpr std::uint8_t kTimeout = 1u << 4;
inline constexpr std::uint8_t kRequiresSn = 1u << 5;
inline constexpr std::uint8_t kRequiresSnOrAddress = 1u << 6;
inline constexpr std::uint8_t kAll = 0x1F;
}  // namespace selector

/// What a command does with the device it opens a session with.
enum class DeviceAccess : std::uint8_t {
  None = 0,    ///< the command opens no session
  Reads = 1,   ///< a shared session
  Writes = 2,  ///< an exclusive session (`DeviceSelection::writes`)
};

/// The per-command rules for devices and the five root selectors; one static table drives the
/// help annotation and the run-time checks alike.
struct CommandSpec {
  AppliesTo applies_to;
  TargetPolicy target_policy;
  std::optional<std::chrono::nanoseconds> default_timeout;
  /// Seconds, closed: a given --timeout outside them is refused. Absent in every record.
  std::optional<std::pair<double, double>> timeout_bounds;
  /// Whether several matching devices may be resolved by the interactive selection prompt
  /// (`DeviceSelection::allows_prompt`) instead of failing as ambiguous.
  bool allows_prompt = false;
  /// Read for `Writes` only, which asks for an exclusive session; `None` and `Reads` are
  /// kept as the table gives them.
  DeviceAccess access = DeviceAccess::None;
  std::uint8_t selectors = 0;

  bool accepts(std::uint8_t bit) const { return (selectors & bit) != 0; }
};

/// The records of the table, shared by the commands whose paths take the same rules. The
/// command table's rows map their command paths to them (`DeviceRule`).
namespace records {
extern const CommandSpec kDeviceList;
/// `resources`, `get` and `sub`.
extern const CommandSpec kGet;
extern const CommandSpec kSet;
extern const CommandSpec kUpgrade;
extern const CommandSpec kRollback;
extern const CommandSpec kViz;
/// `doctor`, and `logs export`, whose support bundle's devices the selectors narrow as the
/// doctor's checkup takes them.
extern const CommandSpec kDoctor;
extern const CommandSpec kLogsDump;
extern const CommandSpec kCalibHandModel;
extern const CommandSpec kCalibTactile;
/// `device set-ip` and `device reboot`.
extern const CommandSpec kDeviceWrite;
/// Every command that needs no device, and a run that connects to nothing (`doctor --list`).
extern const CommandSpec kNoDevice;
}  // namespace records

/// One entry of a command's device rules: the full command paths it covers and their record.
struct DeviceRule {
  enum class Match : unsigned char { Exact, Prefix };
  std::string_view path;  ///< a full command path ("ovix device list")
  Match match;            ///< `Prefix`: every path beginning with `path`
  const CommandSpec* spec;

  bool covers(std::string_view full_path) const {
    return match == Match::Exact ? full_path == path : full_path.starts_with(path);
  }
};

/// The record of a full command path ("ovix device list"): that of the first of the command
/// table's device rules that covers it; null for paths without one (the root and the groups
/// "ovix device", "ovix logs", "ovix calib", "ovix record").
const CommandSpec* command_spec_for(std::string_view full_path);

/// The device kind names that `applies_to` lists ("ovix_glove, ovix_hand_2, simulated_hand"
/// for `All`); empty for `NotApplicable`.
std::vector<DeviceKind> applies_to_kinds(const AppliesTo& applies_to);

/// The ids of the global selectors ("sn", "handedness", "device_type", "address", "timeout")
/// whose bit is clear in `selectors`, in that order.
std::vector<std::string> selectors_to_hide(std::uint8_t selectors);

/// Adds the "Applies to: ..." line to the after-help of every command that has a record and
/// hides the selectors it does not take. Expects the global options to be present at every
/// level already (`args::finalize_tree`).
void annotate_command_tree(args::Command& root);

}  // namespace ovix::cli

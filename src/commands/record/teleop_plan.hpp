#pragma once

// What `record teleop` records and from which devices: the choice of the glove and the hand
// among the devices a scan found, and the plan of channels over their topic lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/target.hpp"
#include "commands/common/command_failure.hpp"
#include "core/documents/recording_manifest.hpp"
#include "output/output_mode.hpp"
#include "recording/recorder_config.hpp"
#include "sdk/device/ovix_device.hpp"

namespace ovix::cli::record {

/// A device of the pair as the plan sees it: its serial number and its topic list.
struct TeleopEndpoint {
  std::string sn;
  std::vector<sdk::DeviceTopicEntry> topics;
};

struct TeleopPlan {
  std::string preset = "teleop";
  recording::RecorderConfig config;
  std::vector<core::documents::ManifestChannel> channels;
  /// Texts printed as warnings and kept among the run's failures.
  std::vector<std::string> warnings;

  /// The MCAP topics of the optional channels, in plan order.
  std::vector<std::string> optional_topics() const;
  /// The MCAP topics of the required channels, in plan order.
  std::vector<std::string> required_topics() const;
};

/// The plan: `emf_poses` and `hand_skeleton` of the glove, the global `tf` and `tf_static`,
/// the hand's `joint_command` (a published observation) and `joint_states`, all required;
/// then, unless `refuse_optional`, the hand's `joint_diagnostics` when it may be subscribed,
/// else the warning "joint_diagnostics is unavailable; the recording will be partial".
/// A missing required topic fails with "required topic '{}' is unavailable on {}" or
/// "required global topic '{}' is unavailable".
Result<TeleopPlan, CommandFailure> plan_teleop(
    const TeleopEndpoint& glove, const TeleopEndpoint& hand,
    const std::vector<sdk::DeviceTopicEntry>& global_topics, bool refuse_optional);

/// Picks the device of kind `type_name` among `found`: the requested serial number ("{} '{}'
/// was not found in the active device scan" when no device of that kind has it), the only
/// one (shown as a note titled `prompt` on a terminal), the user's choice on a terminal
/// (cancelled: `interrupted` "device selection cancelled"), else `ambiguous_device`
/// "multiple {} devices found: {}; specify one with `{} <SN>`". None: "no active
/// teleoperation session found: missing {}".
Result<FoundDevice, CommandFailure> select_teleop_device(
    OutputMode mode, const std::vector<FoundDevice>& found, std::string_view type_name,
    const std::optional<std::string>& requested, std::string_view option, std::string_view prompt);

}  // namespace ovix::cli::record

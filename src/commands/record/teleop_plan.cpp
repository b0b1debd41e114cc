/*
 * Narrows a device scan to one device of a kind, and turns the topic lists of a glove and a hand
 * into the channels of a recording. The two entry points do not call each other: the command
 * selects both devices, attaches to them, and then passes their serial numbers and topics to
 * plan_teleop. There a topic is looked up by name and access right, and the entry found is written
 * twice, as recorder configuration and as manifest record. The first failure ends the plan and
 * drops what was built so far. No state is kept between calls, so a run whose recorder failed to
 * start can plan again without the optional channel.
 */
#include "commands/record/teleop_plan.hpp"

#include <fmt/format.h>

#include "cli/prompt.hpp"

namespace ovix::cli::record {
namespace {

using core::documents::ManifestChannel;
using recording::ChannelConfig;
using recording::ChannelScope;

// The right a lookup demands of a topic: Sub needs can_sub, Pub needs can_pub.
enum class Access : unsigned char { Sub, Pub };

// Returns a pointer into `topics`, valid as long as that vector is unchanged. An entry with the
// right name but without the right is passed over and the search goes on, so null means either
// that the name is absent or that no entry of that name grants the access.
const sdk::DeviceTopicEntry* find_topic(const std::vector<sdk::DeviceTopicEntry>& topics,
                                        std::string_view name, Access access) {
  for (const auto& entry : topics) {
    if (entry.path != name) continue;
    if (access == Access::Sub ? entry.can_sub : entry.can_pub) return &entry;
  }
  return nullptr;
}

CommandFailure recorder_failure(const recording::RecorderError& error) {
  return CommandFailure(error.message());
}

// Adds one channel to the plan; `published` channels are published observations.
Result<void, CommandFailure> add(TeleopPlan& plan, const sdk::DeviceTopicEntry& entry,
                                 const std::optional<std::string>& device_sn, bool published,
                                 bool required) {
  ChannelConfig channel;
  // The serial number keeps equal paths of different devices apart: G1 with emf_poses gives
  // /G1/emf_poses, while a global tf gives /tf. source_topic below keeps the bare path, which is
  // what gets subscribed.
  channel.topic = device_sn ? fmt::format("/{}/{}", *device_sn, entry.path) : "/" + entry.path;
  channel.source_topic = entry.path;
  channel.device_sn = device_sn;
  channel.schema_id = entry.schema_id;
  channel.scope = device_sn ? ChannelScope::Device : ChannelScope::Global;
  // Built before the channel is moved into the configuration below, because it copies
  // channel.topic, which must not be read after the move.
  ManifestChannel manifest{.name = channel.topic,
                           .path = entry.path,
                           .source = published ? "published_observation" : "subscribe",
                           .scope = device_sn ? "device" : "global",
                           .schema_id = entry.schema_id,
                           .required = required};
  auto added = published ? plan.config.add_published_channel(std::move(channel))
                         : plan.config.add_channel(std::move(channel));
  // The manifest record is appended after the recorder configuration has accepted the channel, so
  // a refused channel leaves no record and both lists stay in the same order.
  if (!added) return fail(recorder_failure(added.error()));
  plan.channels.push_back(std::move(manifest));
  return {};
}

Result<void, CommandFailure> add_required(TeleopPlan& plan, const TeleopEndpoint& device,
                                          std::string_view name, Access access) {
  const sdk::DeviceTopicEntry* entry = find_topic(device.topics, name, access);
  if (entry == nullptr) {
    return fail(sdk_error_failure(
        fmt::format("required topic '{}' is unavailable on {}", name, device.sn)));
  }
  // Access settles the kind of channel too: a topic looked up for Pub is recorded as a published
  // observation, one looked up for Sub as a subscription.
  return add(plan, *entry, device.sn, access == Access::Pub, true);
}

}  // namespace

std::vector<std::string> TeleopPlan::optional_topics() const {
  std::vector<std::string> out;
  for (const auto& channel : channels) {
    // The prefixed name is returned, not the path, because the run compares these texts with the
    // channel names in the recorder's quality snapshots.
    if (!channel.required) out.push_back(channel.name);
  }
  return out;
}

std::vector<std::string> TeleopPlan::required_topics() const {
  std::vector<std::string> out;
  for (const auto& channel : channels) {
    if (channel.required) out.push_back(channel.name);
  }
  return out;
}

Result<TeleopPlan, CommandFailure> plan_teleop(
    const TeleopEndpoint& glove, const TeleopEndpoint& hand,
    const std::vector<sdk::DeviceTopicEntry>& global_topics, bool refuse_optional) {
  TeleopPlan plan;
  plan.config.chunk_size = recording::kDefaultChunkSize;
  plan.config.compression = recording::Compression::Lz4;
  for (std::string_view name : {"emf_poses", "hand_skeleton"}) {
    if (auto added = add_required(plan, glove, name, Access::Sub); !added)
      return fail(std::move(added.error()));
  }
  for (std::string_view name : {"tf", "tf_static"}) {
    // Global topics belong to no device, so they have their own list, go in without a serial
    // number, and are named without a device when missing.
    const sdk::DeviceTopicEntry* entry = find_topic(global_topics, name, Access::Sub);
    if (entry == nullptr) {
      return fail(
          sdk_error_failure(fmt::format("required global topic '{}' is unavailable", name)));
    }
    if (auto added = add(plan, *entry, std::nullopt, false, true); !added)
      return fail(std::move(added.error()));
  }
  // The command topic is looked up by its publish right, so a hand that offers joint_command for
  // subscription alone is refused.
  if (auto added = add_required(plan, hand, "joint_command", Access::Pub); !added) {
    return fail(std::move(added.error()));
  }
  if (auto added = add_required(plan, hand, "joint_states", Access::Sub); !added) {
    return fail(std::move(added.error()));
  }
  // Refusing the optional channel skips it without a warning. The run that asks for this adds its
  // own text, which also gives the reason the first start failed.
  if (!refuse_optional) {
    constexpr std::string_view kDiagnostics = "joint_diagnostics";
    if (const auto* entry = find_topic(hand.topics, kDiagnostics, Access::Sub)) {
      // Optional covers a topic that is missing, not one the recorder configuration rejects: that
      // failure still ends the plan.
      if (auto added = add(plan, *entry, hand.sn, false, false); !added)
        return fail(std::move(added.error()));
    } else {
      plan.warnings.push_back(
          fmt::format("{} is unavailable; the recording will be partial", kDiagnostics));
    }
  }
  return plan;
}

Result<FoundDevice, CommandFailure> select_teleop_device(
    OutputMode mode, const std::vector<FoundDevice>& found, std::string_view type_name,
    const std::optional<std::string>& requested, std::string_view option, std::string_view prompt) {
  std::vector<FoundDevice> of_type;
  for (const auto& device : found) {
    // The kind has to match exactly, so ovix_hand is not taken for ovix_hand_2.
    if (device.kind_name == type_name) of_type.push_back(device);
  }
  // A requested serial number is handled before the empty check, so it gets the "was not found"
  // text even when the scan holds no device of the kind. The search covers the filtered list, so
  // the serial number of another kind is refused too.
  if (requested) {
    for (const auto& device : of_type) {
      if (device.serial_number == *requested) return device;
    }
    return fail(CommandFailure(
        fmt::format("{} '{}' was not found in the active device scan", type_name, *requested)));
  }
  if (of_type.empty()) {
    return fail(sdk_error_failure(
        fmt::format("no active teleoperation session found: missing {}", type_name)));
  }
  const bool interactive = prompting_possible(mode);
  if (of_type.size() == 1) {
    // A single match is taken without a question; the note tells the user which device it was.
    if (interactive) note(prompt, device_prompt_rows(of_type).front().label);
    return of_type.front();
  }
  if (interactive) {
    auto choice = select_device(mode, of_type, prompt);
    if (!choice) return fail(CommandFailure(std::move(choice.error())));
    // A prompt that failed has already returned its own error above, so what remains after this
    // line is a cancelled selection.
    if (choice->kind == DeviceChoice::Kind::Chosen) return choice->device;
    return fail(
        CommandFailure(CliError::make(CliErrorCode::Interrupted, "device selection cancelled")));
  }
  // The serial numbers keep the scan order, as in "GA, GB", so the user can copy one into the
  // suggested option.
  std::string serials;
  for (const auto& device : of_type) {
    if (!serials.empty()) serials += ", ";
    serials += device.serial_number;
  }
  return fail(CommandFailure(
      CliError::make(CliErrorCode::AmbiguousDevice,
                     fmt::format("multiple {} devices found: {}; specify one with `{} <SN>`",
                                 type_name, serials, option))));
}

}  // namespace ovix::cli::record

/*
 * Checks and appends the channels of a recording, and derives which channels get a control-mode
 * timeline and under what topic. Published channels go through the same checks as plain ones, and
 * their topic enters `published` only after the channel is appended.
 */
#include "recording/recorder_config.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ovix::recording {

Result<void, RecorderError> RecorderConfig::add_channel(ChannelConfig channel) {
  if (channel.scope == ChannelScope::Device && !channel.device_sn) {
    return fail(RecorderError::invalid_config(
        fmt::format("channel '{}' has Device scope but no device_sn", channel.topic)));
  }
  // Only topics are compared, so two devices cannot share one even though their serial numbers
  // differ.
  const bool taken = std::any_of(channels.begin(), channels.end(),
                                 [&](const ChannelConfig& c) { return c.topic == channel.topic; });
  if (taken) return fail(RecorderError::duplicate_channel(channel.topic));
  channels.push_back(std::move(channel));
  return {};
}

Result<void, RecorderError> RecorderConfig::add_published_channel(ChannelConfig channel) {
  if (channel.scope == ChannelScope::Global) {
    return fail(RecorderError::invalid_config(fmt::format(
        "channel '{}' uses Global scope and cannot be registered as a published channel",
        channel.topic)));
  }
  // Copied before the move below, which may leave `channel.topic` empty.
  std::string topic = channel.topic;
  if (auto added = add_channel(std::move(channel)); !added) return added;
  published.insert(std::move(topic));
  return {};
}

std::string control_mode_topic(std::string_view name) {
  const auto first = name.find_first_not_of('/');
  std::string_view trimmed;
  // For "" or "///" `first` is npos, which `substr` would reject by throwing, so `trimmed` stays
  // empty.
  if (first != std::string_view::npos) {
    trimmed = name.substr(first, name.find_last_not_of('/') - first + 1);
  }
  std::string topic = fmt::format("{}/control_mode", trimmed);
  // Only an empty `trimmed` leaves a leading slash here: "/control_mode" becomes "control_mode".
  topic.erase(0, topic.find_first_not_of('/'));
  return topic;
}

bool has_control_mode_timeline(const RecorderConfig& config, const ChannelConfig& channel) {
  return channel.schema_id == kJointStateSchemaId && channel.scope == ChannelScope::Device &&
         !config.published.contains(channel.topic);
}

}  // namespace ovix::recording

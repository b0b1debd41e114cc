#pragma once

// The input of a recording: its channels in order, the chunking and compression of the file,
// and the topics recorded as published observations. Built with `add_channel` and
// `add_published_channel`, which refuse what a recording cannot run.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "recording/error.hpp"
#include "recording/mcap_writer.hpp"

namespace ovix::recording {

/// `Device`: the topic of one device; `Global`: a device-independent topic.
enum class ChannelScope : std::uint8_t { Device = 0, Global = 1 };

/// One recorded channel.
struct ChannelConfig {
  /// The MCAP topic (unique within the configuration).
  std::string topic;
  /// The topic to open on the source; `topic` when absent.
  std::optional<std::string> source_topic;
  /// The serial number of the device carrying the topic (required for `Device`).
  std::optional<std::string> device_sn;
  /// Expected message rate in Hz for the quality tracking; 0: none.
  std::uint32_t setting = 0;
  std::uint16_t schema_id = 0;
  ChannelScope scope = ChannelScope::Device;

  /// The topic opened on the source.
  const std::string& subscription_topic() const { return source_topic ? *source_topic : topic; }
};

/// The chunk size the record command uses (4 MiB).
inline constexpr std::uint64_t kDefaultChunkSize = 4194304;
/// A chunk also closes once it holds this much log time (1 s), so that a recording whose
/// process dies keeps all but about the last second of every stream.
inline constexpr std::uint64_t kDefaultChunkDurationNs = 1'000'000'000;

struct RecorderConfig {
  /// Registered in this order (each control-mode timeline right after its joint-state channel).
  std::vector<ChannelConfig> channels;
  std::uint64_t chunk_size = kDefaultChunkSize;
  /// Log time in nanoseconds after which a chunk closes whatever its size; 0: by size only.
  std::uint64_t chunk_duration_ns = kDefaultChunkDurationNs;
  Compression compression = Compression::Lz4;
  /// Topics recorded as published observations.
  std::set<std::string> published;

  /// Appends `channel`. `InvalidConfig` "channel '{}' has Device scope but no device_sn" for a
  /// device channel without a serial number, `DuplicateChannel` naming the topic when a channel
  /// of that topic exists (byte for byte); on failure the configuration is unchanged.
  Result<void, RecorderError> add_channel(ChannelConfig channel);
  /// `add_channel` for a published observation, whose topic joins `published`. A global
  /// channel is refused first: `InvalidConfig` "channel '{}' uses Global scope and cannot be
  /// registered as a published channel".
  Result<void, RecorderError> add_published_channel(ChannelConfig channel);
};

/// The schema id of `JointStateFrame`, whose device channels get a control-mode timeline.
inline constexpr std::uint16_t kJointStateSchemaId = 330;

/// The topic of a joint-state channel's control-mode timeline: `name` without its leading and
/// trailing slashes, then "/control_mode", without a leading slash ("/H1/joint_states" gives
/// "H1/joint_states/control_mode"; "" gives "control_mode").
std::string control_mode_topic(std::string_view name);

/// Whether `channel` gets a control-mode timeline in `config`: a device channel of
/// `JointStateFrame` that is not published.
bool has_control_mode_timeline(const RecorderConfig& config, const ChannelConfig& channel);

}  // namespace ovix::recording

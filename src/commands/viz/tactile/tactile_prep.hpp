#pragma once
// What a second-generation hand run learns of its fingertip sensors before it shows data: which
// fingers carry one (the hand's topics, then the "node_online" mask read up to 11 times), their
// info records turned into decoders, and whether the run zeroes them. Gloves never run it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/viz/tactile/fingertip_decoder.hpp"
#include "commands/viz/tactile/fingertip_info.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"

namespace ovix::cli::viz {

/// Whether any of the topics is a fingertip's data stream ("fingertip/{finger}/data").
bool has_fingertip_topics(const std::vector<sdk::DeviceTopicEntry>& topics);

struct TactilePresence {
  std::array<bool, 5> present{};
  /// Set when presence is unknown (every finger then counts as present).
  std::optional<std::string> unknown_reason;
};

/// The node presence probe: up to 11 reads of the "node_online" mask, `pause` apart (none after
/// the last), stopping once all five fingertips (bits 4, 9, 14, 19, 24) were seen; the flags are
/// the union of all reads. A read error still stored after the last attempt makes presence
/// unknown: "failed to read node_online for tactile resources: {}". Before each read `stopped`
/// (when given) is asked: true ends the probe there, with what it has (for a run that goes no
/// further).
TactilePresence probe_tactile_presence(
    const std::function<Result<std::uint32_t, sdk::SdkError>()>& read_node_online,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    std::chrono::milliseconds pause = std::chrono::milliseconds(100),
    const std::function<bool()>& stopped = {});

enum class MetadataCompleteness : std::uint8_t { None, Partial, Complete };

MetadataCompleteness metadata_completeness(
    const std::array<std::optional<FingertipDecoder>, 5>& decoders);

struct TactilePreparation {
  TactilePresence presence;
  bool has_tactile = false;
  std::array<std::optional<FingertipDecoder>, 5> decoders;
  /// Why a present finger has no decoder ("metadata unavailable: {}").
  std::array<std::optional<std::string>, 5> unavailable;
  bool zero = false;  ///< the run zeroes the sensors
};

/// The whole preparation over its pieces, with its warnings: per finger "{finger} fingertip
/// metadata unavailable: {}", then one of "tactile node presence is unknown; tactile zeroing is
/// skipped: {}", "tactile resources detected but metadata is incomplete; tactile zeroing is
/// skipped", "tactile unavailable; starting joint-only visualization".
TactilePreparation prepare_tactile(
    bool fingertip_topics, const TactilePresence& presence,
    const std::function<Result<FingertipDecoder, std::string>(std::size_t)>& metadata,
    bool no_zero);

/// `prepare_tactile` over the hand's device handle (blocking: the probe waits between reads),
/// every read made before anything is reported. None when `stopped` turned true before the end:
/// the hand is asked nothing more and nothing is reported.
std::optional<TactilePreparation> prepare_hand_tactile(const sdk::OvixDevice& hand, bool no_zero,
                                                       const std::function<bool()>& stopped);

}  // namespace ovix::cli::viz

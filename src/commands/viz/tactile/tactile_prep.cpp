/*
 * Finds out which of a hand's five fingertips have a sensor, builds a decoder for each, and
 * decides whether they are zeroed. Control enters at `prepare_hand_tactile`, which gathers facts
 * in order: the topic list, the presence mask, then each present finger's info. It passes them to
 * `prepare_tactile`, which prints the warnings and makes the zeroing decision. Arrays are indexed
 * by finger, 0 to 4, throughout, and no state outlives a call.
 */
#include "commands/viz/tactile/tactile_prep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/stop_gates.hpp"
#include "output/diagnostics.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::cli::viz {

// One matching path is enough, so a true result does not say which finger has a stream; the
// presence mask answers that.
bool has_fingertip_topics(const std::vector<sdk::DeviceTopicEntry>& topics) {
  return std::any_of(topics.begin(), topics.end(), [](const sdk::DeviceTopicEntry& t) {
    for (std::size_t f = 0; f < 5; ++f) {
      if (t.path == fmt::format("fingertip/{}/data", sdk::finger_name(f))) return true;
    }
    return false;
  });
}

TactilePresence probe_tactile_presence(
    const std::function<Result<std::uint32_t, sdk::SdkError>()>& read_node_online,
    const std::function<void(std::chrono::milliseconds)>& sleep, std::chrono::milliseconds pause,
    const std::function<bool()>& stopped) {
  // Eleven reads have ten pauses between them, so at 100 ms a probe that never sees all five
  // fingers waits one second on top of its reads.
  constexpr unsigned kAttempts = 11;
  TactilePresence out;
  std::optional<std::string> error;
  for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
    if (base::stop_asked(stopped)) break;
    auto mask = read_node_online();
    if (mask) {
      // Finger f owns bit 5 * f + 4: for f = 2 that is bit 14, so a mask of 0x4000 marks that
      // finger alone. The OR keeps a finger seen in an earlier read even when a later mask lacks
      // it.
      for (std::size_t f = 0; f < 5; ++f)
        out.present[f] = out.present[f] || ((*mask >> (5 * f + 4)) & 1u) != 0;
      // A good read forgets earlier failures, so only a failure with no later success makes
      // presence unknown.
      error.reset();
    } else {
      error = mask.error().message();
    }
    if (std::all_of(out.present.begin(), out.present.end(), [](bool p) { return p; })) break;
    if (attempt + 1 < kAttempts) sleep(pause);
  }
  if (error) {
    // This overwrites the flags gathered so far, including those from good reads, so that metadata
    // is still tried for every finger.
    out.present.fill(true);
    out.unknown_reason =
        fmt::format("failed to read node_online for tactile resources: {}", *error);
  }
  return out;
}

MetadataCompleteness metadata_completeness(
    const std::array<std::optional<FingertipDecoder>, 5>& decoders) {
  const auto n =
      std::count_if(decoders.begin(), decoders.end(), [](const auto& d) { return d.has_value(); });
  if (n == 0) return MetadataCompleteness::None;
  return n == 5 ? MetadataCompleteness::Complete : MetadataCompleteness::Partial;
}

TactilePreparation prepare_tactile(
    bool fingertip_topics, const TactilePresence& presence,
    const std::function<Result<FingertipDecoder, std::string>(std::size_t)>& metadata,
    bool no_zero) {
  TactilePreparation out;
  // Without fingertip topics the given presence is ignored: the default has no finger and no
  // reason, so `metadata` is never called and the joint-only warning follows.
  if (fingertip_topics) out.presence = presence;
  out.has_tactile = std::any_of(out.presence.present.begin(), out.presence.present.end(),
                                [](bool p) { return p; });
  for (std::size_t f = 0; f < 5; ++f) {
    if (!out.presence.present[f]) continue;
    auto decoder = metadata(f);
    if (decoder) {
      out.decoders[f] = std::move(*decoder);
    } else {
      out.unavailable[f] = fmt::format("metadata unavailable: {}", decoder.error());
      print_warning(fmt::format("{} fingertip {}", sdk::finger_name(f), *out.unavailable[f]));
    }
  }
  const bool known = !out.presence.unknown_reason.has_value();
  const bool complete = metadata_completeness(out.decoders) == MetadataCompleteness::Complete;
  // Unknown presence is tested first, so a run that also lacks metadata gets one summary warning,
  // not two.
  if (out.has_tactile && !known) {
    print_warning(fmt::format("tactile node presence is unknown; tactile zeroing is skipped: {}",
                              *out.presence.unknown_reason));
  } else if (out.has_tactile && !complete) {
    print_warning(
        "tactile resources detected but metadata is incomplete; tactile zeroing is skipped");
  } else if (!out.has_tactile) {
    print_warning("tactile unavailable; starting joint-only visualization");
  }
  // Complete means five decoders, not one per present finger: two present fingers with two good
  // decoders are Partial and are not zeroed. `no_zero` changes only this flag; the warnings above
  // are printed regardless.
  out.zero = !no_zero && out.has_tactile && known && complete;
  return out;
}

std::optional<TactilePreparation> prepare_hand_tactile(const sdk::OvixDevice& hand, bool no_zero,
                                                       const std::function<bool()>& stopped) {
  // `stopped` must hold a callable here, since calling an empty std::function throws.
  if (stopped()) return std::nullopt;
  const bool topics = has_fingertip_topics(hand.topic_list());
  TactilePresence presence;
  if (topics) {
    presence =
        probe_tactile_presence([&hand] { return hand.get<std::uint32_t>("node_online"); },
                               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
                               std::chrono::milliseconds(100), stopped);
  }
  // The metadata of each present finger, read before `prepare_tactile` reports on it: a stop
  // meanwhile leaves nothing reported.
  const InfoChunkExchange exchange = device_info_exchange(hand);
  // An entry stays empty for a finger that was not read.
  std::array<std::optional<Result<FingertipDecoder, std::string>>, 5> metadata;
  for (std::size_t f = 0; f < 5; ++f) {
    if (stopped()) return std::nullopt;
    if (!topics || !presence.present[f]) continue;
    auto info = read_fingertip_info(exchange, static_cast<std::uint8_t>(f));
    metadata[f] = info ? build_fingertip_decoder(*info, f)
                       : Result<FingertipDecoder, std::string>(fail(std::move(info.error())));
  }
  // Catches a stop that came during the last finger's read, after the loop's own check.
  if (stopped()) return std::nullopt;
  return prepare_tactile(
      topics, presence,
      [&metadata](std::size_t finger) -> Result<FingertipDecoder, std::string> {
        // The dereference holds because `prepare_tactile` asks only for present fingers, the same
        // ones filled above. It asks once for each, so the result can be moved out.
        return std::move(*metadata[finger]);
      },
      no_zero);
}

}  // namespace ovix::cli::viz

/*
 * Turns a hand's raw messages into the messages its subscribers read. One class decodes a combined
 * realtime frame once and re-encodes it as joint states, joint diagnostics, both or neither; the
 * other feeds image chunks to an assembler and emits an image when a chunk completes one. Both log
 * a payload that does not decode and return nothing for it, leaving their state as it was. That
 * state spans calls: the splitter keeps the last diagnostics channel and its fault records, the
 * image handler a partial image and a counter.
 */
#include "sdk/device/hand2_handlers.hpp"

#include "base/log/log.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/fingertip.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/device/hand2_joints.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kHandlersTarget = "ovix_sdk::devices::ovix_hand_2::handlers";
constexpr std::string_view kImageTarget =
    "ovix_sdk::devices::ovix_hand_2::handlers::fingertip_image";

}  // namespace

RealtimeStreamSplitter::RealtimeStreamSplitter(CommSource comm) : comm_(std::move(comm)) {}

// The two outputs are asked for separately: `want_states` for joint states, a non-null channel for
// diagnostics. The pointer is only compared, never dereferenced.
RealtimeStreamSplitter::Output RealtimeStreamSplitter::split(
    std::span<const std::uint8_t> payload, bool want_states, const void* diagnostics_channel) {
  Output out;
  auto frame = core::compact_decode<core::RealtimeStreamFrame>(payload);
  if (!frame) {
    OVIX_LOG_WARN(kHandlersTarget, "realtime_stream: deserialize RealtimeStreamFrame failed: {}",
                  frame.error());
    return out;
  }
  if (want_states) {
    core::JointStateFrame states;
    states.header = frame->header;
    states.num_joints = frame->num_joints;
    states.joints.reserve(frame->joints.size());
    for (const auto& j : frame->joints) {
      // Filled by position, so the order must stay nid, position, velocity, effort.
      states.joints.push_back({j.nid, j.pos_rad_jnt_fb, j.vel_rad_s_jnt_fb, j.effort});
    }
    out.joint_states = core::compact_to_bytes(states);
  }
  if (diagnostics_channel != nullptr) {
    // Fault records belong to one diagnostics channel, so a new address clears every `known` flag.
    // A call with a null channel leaves `channel_` alone, so coming back with the same address
    // keeps the records.
    if (diagnostics_channel != channel_) {
      for (auto& fault : faults_) fault.known = 0;
      channel_ = diagnostics_channel;
    }
    // Sampled once per frame, so the joint entries and the summary come from one snapshot. Without
    // a source the default snapshot stands in.
    const HandCommSnapshot comm = comm_ ? comm_() : HandCommSnapshot{};
    core::JointDiagnosticsFrame diagnostics;
    diagnostics.header = frame->header;
    diagnostics.num_joints = frame->num_joints;
    diagnostics.joints.reserve(frame->joints.size());
    for (const auto& j : frame->joints) {
      core::JointDiagnosticsEntry entry;
      entry.nid = j.nid;
      entry.status_word = j.status_word;
      entry.current = j.current;
      entry.vbus_v_fb = j.vbus_v_fb;
      entry.mcu_temp_c_fb = j.mcu_temp_c_fb;
      entry.error_code_current = j.error_code_current;
      // The snapshot is indexed by joint index, not by nid: nid 24 reads slot 19. A nid without an
      // index still gets its entry, with both comm fields at their defaults.
      if (auto index = joint_index_of_nid(j.nid)) {
        entry.comm_response_rate_pct = comm.joints[*index].response_rate_pct;
        entry.comm_timeout_total = comm.joints[*index].timeout_total;
      }
      diagnostics.joints.push_back(entry);
    }
    diagnostics.comm = comm.summary;
    out.joint_diagnostics = core::compact_to_bytes(diagnostics);
  }
  return out;
}

FingertipImageHandler::FingertipImageHandler(std::string finger) : finger_(std::move(finger)) {}

std::optional<std::vector<std::uint8_t>> FingertipImageHandler::on_message(
    std::span<const std::uint8_t> payload) {
  auto chunk = core::compact_decode<core::FingertipSensorData>(payload);
  if (!chunk) {
    OVIX_LOG_WARN(kImageTarget, "fingertip/{}/image: deserialize FingertipSensorData failed: {}",
                  finger_, chunk.error());
    return std::nullopt;
  }
  auto outcome = assembler_.push(chunk->header.seq, chunk->data);
  // A gap is logged without returning, because the outcome's image is checked on its own.
  if (outcome.gap) {
    OVIX_LOG_WARN(kImageTarget, "fingertip/{}/image: source seq gap, dropping partial image",
                  finger_);
  }
  if (!outcome.image) return std::nullopt;
  core::FingertipImage image;
  image.header = chunk->header;
  // The header is that of the completing chunk, but the seq becomes this handler's own count, so
  // images number 0, 1, 2 however many chunks each took.
  image.header.seq = counter_++;
  // Read the size before the bytes are moved out below.
  const auto size = jpeg_size(*outcome.image);
  image.width = size.width;
  image.height = size.height;
  image.format = "jpeg";
  image.data = std::move(*outcome.image);
  return core::compact_to_bytes(image);
}

// The image counter is untouched, so a lag leaves no hole in the numbering.
void FingertipImageHandler::on_lag(std::uint64_t count) {
  OVIX_LOG_WARN(kImageTarget, "fingertip/{}/image: lagged {} chunks, dropping partial image",
                finger_, count);
  assembler_.lagged();
}

}  // namespace ovix::sdk

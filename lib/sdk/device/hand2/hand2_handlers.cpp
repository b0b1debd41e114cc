/*
 * Turns the hand's raw stream messages into the messages subscribers receive, and logs joint fault
 * changes. A realtime frame is decoded once and split into joint states and joint diagnostics, the
 * latter joined with the link statistics; its entries are in the form the fault log compares with
 * each joint's previous code. Fingertip chunks are collected until a whole JPEG is there and then
 * leave as one numbered image. The splitter and the image handler keep state between messages, so
 * messages must be fed in the order they arrive.
 */
#include "sdk/device/hand2/hand2_handlers.hpp"

#include "base/log/log.hpp"
#include "core/catalog/fault_codes.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types/fingertip.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/stream_stats.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kFaultLogTarget = "ovix_sdk::fault_log";
constexpr std::string_view kImageTarget =
    "ovix_sdk::devices::ovix_hand_2::handlers::fingertip_image";

}  // namespace

// Compares each joint's code with the one in states and logs only changes, so the caller must pass
// the same states each time. From 0 to 0x1002 logs the fault, 0x1002 again logs nothing, another
// nonzero code logs that fault without a recovery, and 0 logs the recovery.
void update_hand2_fault_log(std::array<JointFaultState, 20>& states, std::string_view serial_number,
                            std::span<const core::JointDiagnosticsEntry> entries) {
  std::array<std::optional<std::uint16_t>, 20> current{};
  for (const auto& entry : entries) {
    // Entries whose node is not a joint are skipped; if a node appears twice, the last entry
    // counts.
    if (auto index = joint_index_of_nid(entry.nid)) current[*index] = entry.error_code_current;
  }
  for (std::size_t j = 0; j < states.size(); ++j) {
    // A joint missing from this message keeps its state, so a gap is neither a recovery nor a new
    // fault.
    if (!current[j]) continue;
    const std::uint16_t code = *current[j];
    const JointFaultState before = states[j];
    // Stored before the early exit below, so that a first reading of 0 is remembered too; the copy
    // in before still holds the old code for the comparison.
    states[j] = JointFaultState{1, code};
    const bool had = before.known != 0 && before.previous_code != 0;
    const bool appeared = code != 0 && (!had || before.previous_code != code);
    if (!appeared && !(code == 0 && had)) continue;  // no change: most messages end here
    const std::string joint = fault_log_joint_label(j);
    if (appeared) {
      if (const core::FaultCodeInfo* info = core::find_hand_fault_code(code)) {
        const std::string line =
            fmt::format("{} {} error=0x{:04X}({}) desc={} cause={} resolution={} clear_policy={}",
                        serial_number, joint, code, info->name, info->title_en, info->cause_en,
                        info->remedy_en, info->clear_policy);
        // Only the catalog level "Warning" is logged as a warning; any other level counts as an
        // error, as does a code the catalog does not have.
        if (info->level == "Warning") {
          OVIX_LOG_WARN(kFaultLogTarget, "{}", line);
        } else {
          OVIX_LOG_ERROR(kFaultLogTarget, "{}", line);
        }
      } else {
        OVIX_LOG_ERROR(
            kFaultLogTarget,
            "{} {} error=0x{:04X}(Unknown) desc=Unknown device fault code cause=Cause "
            "information is unavailable resolution=Check the device error-code reference "
            "or contact technical support with this code clear_policy=Unknown",
            serial_number, joint, code);
      }
    } else {
      // The current code is 0 here, so the line names the previous one, the fault that has ended.
      OVIX_LOG_INFO(kFaultLogTarget, "{} {} recovered error=0x{:04X}({})", serial_number, joint,
                    before.previous_code, core::hand_fault_code_name(before.previous_code));
    }
  }
}

RealtimeStreamSplitter::RealtimeStreamSplitter(CommSource comm) : comm_(std::move(comm)) {}

// Builds just the outputs that are wanted; the others stay empty. A payload that does not decode
// gives an empty output and leaves the channel and fault states as they were.
RealtimeStreamSplitter::Output RealtimeStreamSplitter::split(std::span<const std::uint8_t> payload,
                                                             bool want_states,
                                                             const void* diagnostics_channel) {
  Output out;
  if (auto decoded = core::compact_decode_into(payload, frame_); !decoded) {
    OVIX_LOG_WARN(kHand2HandlersTarget,
                  "realtime_stream: deserialize RealtimeStreamFrame failed: {}", decoded.error());
    return out;
  }
  // Encodes into a buffer taken from the pool and hands it out shared.
  const auto encoded = [this](const auto& value) {
    auto buffer = buffers_.take();
    core::compact_assign(value, *buffer);
    return buffers_.share(std::move(buffer));
  };
  if (want_states) {
    states_.header = frame_.header;
    states_.num_joints = frame_.num_joints;
    // The message object is reused between frames, so the joints of the previous frame have to go
    // first.
    states_.joints.clear();
    for (const auto& j : frame_.joints) {
      states_.joints.push_back({j.nid, j.pos_rad_jnt_fb, j.vel_rad_s_jnt_fb, j.effort});
    }
    out.joint_states = encoded(states_);
  }
  if (diagnostics_channel != nullptr) {
    // The pointer serves only as the channel's identity. On a new channel the known marks are
    // cleared, so update_hand2_fault_log treats these states as unseen and logs a fault that is
    // still present once more.
    if (diagnostics_channel != channel_) {
      for (auto& fault : faults_) fault.known = 0;
      channel_ = diagnostics_channel;
    }
    // Asked once per frame, so all entries and the summary come from the same snapshot. Without a
    // source the default values are sent.
    const HandCommSnapshot comm = comm_ ? comm_() : HandCommSnapshot{};
    diagnostics_.header = frame_.header;
    diagnostics_.num_joints = frame_.num_joints;
    diagnostics_.joints.clear();
    for (const auto& j : frame_.joints) {
      core::JointDiagnosticsEntry entry;
      entry.nid = j.nid;
      entry.status_word = j.status_word;
      entry.current = j.current;
      entry.vbus_v_fb = j.vbus_v_fb;
      entry.mcu_temp_c_fb = j.mcu_temp_c_fb;
      entry.error_code_current = j.error_code_current;
      // The statistics are stored by joint index, not by node id; a node that is no joint keeps
      // the entry's defaults.
      if (auto index = joint_index_of_nid(j.nid)) {
        entry.comm_response_rate_pct = comm.joints[*index].response_rate_pct;
        entry.comm_timeout_total = comm.joints[*index].timeout_total;
      }
      diagnostics_.joints.push_back(entry);
    }
    diagnostics_.comm = comm.summary;
    out.joint_diagnostics = encoded(diagnostics_);
    out.diagnostics_entries = diagnostics_.joints;
  }
  return out;
}

FingertipImageHandler::FingertipImageHandler(std::string serial_number, std::string finger)
    : serial_number_(std::move(serial_number)), finger_(std::move(finger)) {}

// Returns an encoded image only for the chunk that completes one; for any other chunk, or one that
// does not decode, it returns nothing.
std::optional<std::vector<std::uint8_t>> FingertipImageHandler::on_message(
    std::span<const std::uint8_t> payload) {
  auto chunk = core::compact_decode<core::FingertipSensorData>(payload);
  if (!chunk) {
    OVIX_LOG_WARN(kImageTarget, "fingertip/{}/image: deserialize FingertipSensorData failed: {}",
                  finger_, chunk.error());
    return std::nullopt;
  }
  auto outcome = assembler_.push(chunk->header.seq, chunk->data);
  // A gap is only logged here: the chunk has already been taken in, and processing goes on to the
  // image check.
  if (outcome.gap) {
    OVIX_LOG_WARN(kImageTarget, "fingertip/{}/image: source seq gap, dropping partial image",
                  finger_);
  }
  if (!outcome.image) return std::nullopt;
  core::FingertipImage image;
  image.header = chunk->header;
  // The header comes from the completing chunk, but its sequence counts chunks. Images get their
  // own counter, so consecutive images have consecutive numbers.
  image.header.seq = counter_++;
  // The size is read from the JPEG data before the move below empties it.
  const auto size = jpeg_size(*outcome.image);
  image.width = size.width;
  image.height = size.height;
  image.format = "jpeg";
  image.data = std::move(*outcome.image);
  return core::compact_to_bytes(image);
}

// Lost chunks leave a hole in the image being collected, so besides recording the lag the
// assembler is told to drop the partial image.
void FingertipImageHandler::on_lag(std::uint64_t count) {
  record_subscription_lag(serial_number_, "fingertip/" + finger_ + "/data", count);
  OVIX_LOG_WARN(kImageTarget, "fingertip/{}/image: lagged {} chunks, dropping partial image",
                finger_, count);
  assembler_.lagged();
}

}  // namespace ovix::sdk

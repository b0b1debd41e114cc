#pragma once

// The second-generation hand's derived topics: `joint_states` and `joint_diagnostics` cut out
// of the device's `realtime_stream`, and the fingertip camera images reassembled from the
// chunks of `fingertip/<finger>/data`. The hub's tasks feed these handlers one message at a
// time and send what they return.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/message/command.hpp"
#include "core/schema/types/comm_diagnostics.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "sdk/device/hand2/fingertip_image.hpp"

namespace ovix::sdk {

/// One joint's link statistics, as the device link keeps them.
struct JointCommStats {
  std::uint8_t response_rate_pct = 0;
  std::uint32_t timeout_total = 0;
};

/// The device's link statistics at one instant: per joint (flat index) and the summary.
struct HandCommSnapshot {
  std::array<JointCommStats, 20> joints{};
  core::Hand2CommSummary summary{};
};

/// The previous fault of one joint, as the hand's fault log compares it.
struct JointFaultState {
  std::uint16_t known = 0;  // 1 when `previous_code` is recorded
  std::uint16_t previous_code = 0;
};

/// Logs (target "ovix_sdk::fault_log") each joint whose fault code changed in one diagnostics
/// frame: a raise with its catalog texts (warning for a "Warning" code, else error; an unknown
/// code at error), a clearing at info. `states` is updated in place: every joint in `entries`
/// becomes known with its current code (the last entry of a joint counts). A joint whose previous
/// code is unknown gives no clearing.
void update_hand2_fault_log(std::array<JointFaultState, 20>& states, std::string_view serial_number,
                            std::span<const core::JointDiagnosticsEntry> entries);

class RealtimeStreamSplitter {
 public:
  /// Reads the link statistics under their lock.
  using CommSource = std::function<HandCommSnapshot()>;

  struct Output {
    client::StreamBytes joint_states;       ///< none when not asked for, or not decoded
    client::StreamBytes joint_diagnostics;  ///< likewise
    /// What `joint_diagnostics` holds, until the next split.
    std::span<const core::JointDiagnosticsEntry> diagnostics_entries;
  };

  explicit RealtimeStreamSplitter(CommSource comm);

  /// Splits one `realtime_stream` message. `joint_states` is built when `want_states`;
  /// `joint_diagnostics` when `diagnostics_channel` names an open output (any identity of the
  /// channel; a new one makes every joint's previous fault unknown). A message that does not
  /// decode gives nothing, with a warning. The frames are decoded and built in the splitter's
  /// own storage, and written into buffers its subscribers give back: once they have room, a
  /// split allocates nothing.
  Output split(std::span<const std::uint8_t> payload, bool want_states,
               const void* diagnostics_channel);

  std::array<JointFaultState, 20>& fault_states() noexcept { return faults_; }

 private:
  CommSource comm_;
  const void* channel_ = nullptr;
  std::array<JointFaultState, 20> faults_{};
  core::RealtimeStreamFrame frame_;
  core::JointStateFrame states_;
  core::JointDiagnosticsFrame diagnostics_;
  client::StreamBuffers buffers_;
};

/// One finger's image stream of the device `serial_number`.
class FingertipImageHandler {
 public:
  FingertipImageHandler(std::string serial_number, std::string finger);

  /// The encoded `FingertipImage` this chunk completes, if any. Gaps, overflows and
  /// undecodable chunks are warnings.
  std::optional<std::vector<std::uint8_t>> on_message(std::span<const std::uint8_t> payload);

  /// The input lost `count` messages: they are counted against the finger's data stream and
  /// logged, and the partial image is dropped.
  void on_lag(std::uint64_t count);

  std::uint32_t images() const noexcept { return counter_; }

 private:
  std::string serial_number_;
  std::string finger_;
  FingertipImageAssembler assembler_;
  std::uint32_t counter_ = 0;
};

}  // namespace ovix::sdk

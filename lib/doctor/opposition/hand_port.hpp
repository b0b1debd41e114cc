#pragma once

// What the thumb-opposition run needs of the hand and of time: the hand's feedback topics, its
// motor actions, the three per-joint parameters it saves, changes and puts back, and its
// joint-command stream; and a clock that can be read and slept on. The run and its safety
// layer see the hand only through `HandPort`, over a connected device handle (`open_hand_port`).

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/schema/types/joint_command.hpp"
#include "core/schema/types/joint_state.hpp"
#include "core/schema/types/plot_stream.hpp"
#include "doctor/opposition/restore.hpp"

namespace ovix::sdk {
class OvixDevice;
}

namespace ovix::doctor::opposition {

using RunClockPoint = std::chrono::steady_clock::time_point;

/// The run's time: read, and slept on.
class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual RunClockPoint now() = 0;
  virtual void sleep_until(RunClockPoint at) = 0;
  void sleep_for(std::chrono::steady_clock::duration d) { sleep_until(now() + d); }
};

/// The steady clock and the thread's sleep.
RunClock& steady_run_clock();

/// The control loop's pace: the next tick is the previous one plus `period`. After a pass,
/// `wait` sleeps until that tick while it is still ahead; when the pass ended at or after it,
/// the next tick is now and the next pass starts at once. A late pass therefore moves every
/// tick after it by its lateness: the loop never runs passes back to back to catch up.
class TickSchedule {
 public:
  TickSchedule(RunClockPoint first, std::chrono::steady_clock::duration period)
      : tick_(first), period_(period) {}
  /// True when it slept until the next tick; false when that tick had passed (it is now).
  bool wait(RunClock& clock);
  /// The tick the current pass belongs to.
  RunClockPoint tick() const { return tick_; }

 private:
  RunClockPoint tick_;
  std::chrono::steady_clock::duration period_;
};

/// One feedback topic of the hand, read without waiting.
template <class Frame>
class FeedbackSource {
 public:
  virtual ~FeedbackSource() = default;
  /// The next frame already received, written into `frame` (true; the storage of its lists is
  /// reused); false, `frame` untouched, when nothing is queued; the receive error's text.
  virtual Result<bool, std::string> poll(Frame& frame) = 0;
};

using JointStatesSource = FeedbackSource<core::JointStateFrame>;
using JointDiagnosticsSource = FeedbackSource<core::JointDiagnosticsFrame>;
using JointCommands = std::array<core::JointCommand, 20>;

/// The hand's joint-command stream.
class CommandStream {
 public:
  virtual ~CommandStream() = default;
  virtual Result<void, std::string> send(const JointCommands& joints) = 0;
};

/// The hand as the run drives it. Errors are the device layer's texts.
class HandPort {
 public:
  virtual ~HandPort() = default;

  virtual std::string serial_number() const = 0;
  /// "left" / "right" of the serial number; none when it names no side.
  virtual std::optional<bool> right_hand() const = 0;
  virtual bool connected() const = 0;

  virtual Result<std::unique_ptr<JointStatesSource>, std::string> subscribe_joint_states() = 0;
  virtual Result<std::unique_ptr<JointDiagnosticsSource>, std::string>
  subscribe_joint_diagnostics() = 0;

  virtual Result<void, std::string> motor_enable() = 0;
  virtual Result<void, std::string> motor_disable() = 0;
  virtual Result<void, std::string> emergency_stop() = 0;
  virtual Result<void, std::string> clear_fault() = 0;

  /// The readings as the device gives them (a count other than 20 is the caller's to judge).
  virtual Result<std::vector<std::uint8_t>, std::string> read_control_modes() = 0;
  virtual Result<std::vector<std::optional<float>>, std::string> read_effort_limits() = 0;
  virtual Result<std::vector<std::optional<MitPair>>, std::string> read_mit_params() = 0;

  /// The MIT-pending guard, the position-command check when a mode is 2, then the batch SET;
  /// afterwards the handle's current mode is the modes' common one (255 when they differ).
  virtual Result<void, std::string> write_control_modes(std::span<const std::uint8_t> modes) = 0;
  virtual Result<void, std::string> write_effort_limits(std::span<const float> limits) = 0;
  /// The device layer's gain writer: 20 entries, finite, not negative, no gains pending.
  virtual Result<void, std::string> write_mit_params(std::span<const MitPair> gains) = 0;

  virtual Result<std::unique_ptr<CommandStream>, std::string> open_joint_command() = 0;
};

/// The port over a connected second-generation hand's handle.
std::unique_ptr<HandPort> open_hand_port(const sdk::OvixDevice& device);

}  // namespace ovix::doctor::opposition

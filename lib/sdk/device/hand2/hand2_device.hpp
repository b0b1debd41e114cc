#pragma once

// The second-generation hand's operations on its device handle: the per-joint readers, the
// batch SET of the control modes with its read-back, the position-mode check and the
// "param readback" log.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "client/typed/publisher.hpp"
#include "core/schema/types.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"
#include "sdk/device/hand2/hand2_tactile.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/paths.hpp"

namespace ovix::sdk {

/// The twenty control modes ("control_mode"); a reading with a joint in velocity, current or
/// an unknown mode sets the handle's mode flag, also when the count is then refused.
Result<std::vector<std::uint8_t>, SdkError> read_control_modes(const OvixDevice& hand);
/// The same under the handle's control-mode lock.
Result<std::vector<std::uint8_t>, SdkError> read_control_modes_locked(const OvixDevice& hand);

Result<std::vector<std::optional<core::MitParam>>, SdkError> read_mit_params(
    const OvixDevice& hand);
Result<std::vector<std::optional<core::MotionProfile>>, SdkError> read_motion_profiles(
    const OvixDevice& hand);
Result<std::vector<std::optional<float>>, SdkError> read_effort_limits(const OvixDevice& hand);

/// "handedness" as u16: 1 left, 2 right; other values `InvalidHandedness`.
Result<HandSide, HandError> read_handedness(const OvixDevice& hand);
/// The side of a "handedness" reading (1 left, 2 right); another value, shown as it was read,
/// is `InvalidHandedness`.
Result<HandSide, HandError> hand_side_of_handedness(std::uint16_t value);

/// Every joint's "{label}/position_command_contract" reads 1; the first joint without it or
/// with another value fails with `UnsupportedOperation`.
Result<void, SdkError> require_position_mode_support(const OvixDevice& hand);

/// The guard on the handle's MIT-gains state: callers take it before a mode change or a
/// synchronous gain write and hold it during the write. While an earlier gain write is still
/// pending: `InvalidParameter` ("MIT gains are still pending; await completion before changing
/// mode or writing synchronous gains"), and nothing is held.
Result<std::unique_lock<std::mutex>, HandError> lock_mit_state(const OvixDevice& hand);

/// The batch SET of "control_mode" (an encoded `ControlModeVec`), checked joint by joint in
/// the device's reply and confirmed by reading the modes back.
Result<void, HandError> set_control_modes(const OvixDevice& hand,
                                          std::span<const std::uint8_t> payload);

/// The "param readback" log of the hand's modes (none: without the modes line) and of the
/// parameters the modes use. Never fails.
void log_param_readback(const OvixDevice& hand,
                        const std::optional<std::vector<std::uint8_t>>& modes);
/// After a connection: the modes read under the lock, then `log_param_readback`; the modes
/// are kept as the handle's control-mode read-back.
void readback_after_connect(const OvixDevice& hand);

/// One joint of the hand: the device handle (a clone) and the joint's flat index and label.
struct Hand2Joint {
  OvixDevice device;
  std::size_t index = 0;
  std::string label;
};

/// The second-generation hand's joints and its motor triggers, over its device handle.
class Hand2 {
 public:
  explicit Hand2(OvixDevice device) : device_(std::move(device)) {}

  /// The joint of flat index 0-19; `InvalidJointIndex` otherwise.
  Result<Hand2Joint, HandError> joint(std::uint64_t index) const;
  /// The error log of the joint of flat index 0-19: the typed GET of "<joint node>/error_log"
  /// ("thumb/S1/error_log"); an index of 20 or more fails with `InvalidJointIndex` before any
  /// request.
  Result<core::ErrorLog, HandError> read_joint_error_log(std::uint64_t index) const;
  /// Raw SETs of "clear_fault", "emergency_stop", "motor_enable" with an empty payload.
  Result<void, SdkError> clear_fault() const;
  Result<void, SdkError> emergency_stop() const;
  Result<void, SdkError> motor_enable() const;
  /// The raw SET of "motor_disable"; its moment is recorded whatever the SET returned (the
  /// next batch SET of joint parameters waits 15 ms after it).
  Result<void, SdkError> motor_disable() const;
  /// Records the hand's uniform control mode (`note_control_mode`).
  void note_control_mode(std::uint8_t mode) const;

  /// The fingertip tactile modules (hand2_tactile.hpp) over this hand's handle.
  Result<std::array<bool, 5>, HandError> tactile_online() const;
  Result<void, HandError> calibrate_fingertip_tactile(Finger finger) const;
  Result<void, HandError> calibrate_all_fingertip_tactile() const;
  Result<TactileStatus, HandError> query_tactile_status(Finger finger) const;

  const OvixDevice& device() const { return device_; }

 private:
  OvixDevice device_;
};

/// The hand's joint-command stream ("joint_command"): each command validated, then sent with the
/// next sequence number.
class JointCommandPublisher {
 public:
  explicit JointCommandPublisher(client::Publisher<core::JointCommandFrame> publisher)
      : publisher_(std::move(publisher)) {}

  /// Refuses a non-finite value ("joint_command joints[{}].{} must be finite (no NaN/Infinity),
  /// got {}") before anything is sent or counted.
  Result<void, HandError> send_joint_command(
      const std::array<core::JointCommand, kHand2Joints>& joints);

 private:
  client::Publisher<core::JointCommandFrame> publisher_;
  std::atomic<std::uint32_t> seq_{0};
};

/// A publisher on the hand's "joint_command" stream (refused by the client on a native backend).
Result<std::unique_ptr<JointCommandPublisher>, SdkError> open_joint_command(const OvixDevice& hand);

}  // namespace ovix::sdk

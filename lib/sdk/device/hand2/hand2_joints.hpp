#pragma once

// The second-generation hand's joints: numbering and labels, control modes, the checks of the
// per-joint readings and of MIT gains, and the decoding of the batch reply to a control-mode
// SET.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/schema/fields.hpp"
#include "core/schema/types/joint_command.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

inline constexpr std::size_t kHand2Joints = 20;

/// "thumb", "index", "middle", "ring", "pinky".
std::string_view finger_name(std::size_t finger) noexcept;

/// "{finger}/S{slot}" of a flat joint index 0-19 (index 0: "thumb/S1", 19: "pinky/S4").
std::string joint_label(std::size_t index);

/// `joint_label`, refusing indexes above 19 with `InvalidJointIndex`.
Result<std::string, HandError> checked_joint_label(std::uint64_t index);

/// The fault log's form, "{finger}_S{slot}" ("index_S1").
std::string fault_log_joint_label(std::size_t index);

/// The flat joint index of a bus node id (1-25, five per finger, the fifth the fingertip
/// sensor); none for 0, above 25 and fingertip nodes.
std::optional<std::size_t> joint_index_of_nid(std::uint32_t nid) noexcept;

/// The node id of a flat joint index 0-19.
std::uint8_t nid_of_joint(std::size_t index) noexcept;

/// Mode byte to name: "off", "mit", "position", "velocity", "current", "mit_v2"; other values
/// "unknown({})".
std::string control_mode_name(std::uint8_t mode);

/// Whether a control-mode reading sets the handle's mode flag: some entry other than 255 is 3,
/// 4 or above 5.
bool control_modes_set_mode_flag(std::span<const std::uint8_t> modes) noexcept;

/// An entry of a per-joint reading as present or absent (offline): a `mit_params` pair is absent
/// when kp or kd is NaN, a `motion_profile` entry when its first value is NaN; an effort limit
/// is kept as read.
std::optional<core::MitParam> reading_entry(const core::MitParam& entry) noexcept;
std::optional<core::MotionProfile> reading_entry(const core::MotionProfile& entry) noexcept;
std::optional<float> reading_entry(float entry) noexcept;

/// `DeserializeError` "GET {path}: expected 20 entries, got {}" unless `count` is 20.
Result<void, SdkError> check_joint_count(std::string_view path, std::size_t count);

/// Twenty gains: one value repeated, or a list of exactly twenty; every gain finite and not
/// negative.
Result<std::array<core::MitParam, kHand2Joints>, HandError> validate_mit_params(
    const std::variant<core::MitParam, std::vector<core::MitParam>>& params);

/// Status of one joint in the batch reply.
enum class BatchStatus : std::uint8_t { Ok, Offline, Error };
OVIX_ENUM(BatchStatus, Ok, Offline, Error);

struct BatchSetEntry {
  std::uint16_t nid = 0;
  BatchStatus status = BatchStatus::Ok;
  std::uint16_t data_len = 0;
};
OVIX_FIELDS(BatchSetEntry, nid, status, data_len);

/// The device's reply to a control-mode SET.
struct BatchSetResponse {
  std::uint8_t entry_count = 0;
  std::uint8_t ok_count = 0;
  std::vector<BatchSetEntry> entries;
};
OVIX_FIELDS(BatchSetResponse, entry_count, ok_count, entries);

/// The compact form of a reply (for the simulator and tests).
std::vector<std::uint8_t> encode_batch_reply(const BatchSetResponse& reply);

/// Checks a batch reply: it must decode, hold exactly 20 entries with consistent counts and
/// nothing after them, name each joint once with no data. Returns the per-joint failures
/// ("{label}: SET {status}"), empty when every joint took its mode.
Result<std::vector<std::string>, SdkError> check_batch_reply(std::span<const std::uint8_t> reply);

/// The differences between requested and read-back modes, "{label}: expected {}, read {}",
/// joined by ", "; empty when they agree.
std::string control_mode_differences(std::span<const std::uint8_t> requested,
                                     std::span<const std::uint8_t> read);

/// The readback log's text of a cut-off frequency: "{} Hz" with " (firmware default)" for 0 and
/// " (bypass)" from 1000 on.
std::string cmd_lpf_text(float hz);

/// The settle after a "motor_disable": 15 ms.
inline constexpr std::chrono::milliseconds kMotorDisableSettle{15};

/// Sleeps until 15 ms have passed since `last` (read under `mutex`), the moment of the last
/// "motor_disable" sent through the handle; returns at once when none was sent.
void wait_after_motor_disable(std::mutex& mutex,
                              const std::optional<std::chrono::steady_clock::time_point>& last);

/// Records the hand's control mode under the operation lock: a mode other than 255 sets the
/// flag to whether it is 3, 4 or above 5; the cell takes the mode, 255 stored as 254.
void note_control_mode(std::mutex& operation_lock, std::atomic<std::uint8_t>& cell,
                       std::atomic<bool>& flag, std::uint8_t mode);

/// The common mode of the joints; 255 when they differ, the list is empty or starts with 255.
std::uint8_t uniform_control_mode(std::span<const std::uint8_t> modes) noexcept;

/// Fingertip modules online: from the "tactile_online" mask (bits 0-4), or without that
/// resource from the "node_online" mask (bits 5f + 4).
std::array<bool, 5> tactile_online_from_tactile_mask(std::uint16_t mask) noexcept;
std::array<bool, 5> tactile_online_from_node_mask(std::uint32_t mask) noexcept;

/// Every position, velocity and effort finite, joint by joint; otherwise `InvalidParameter`
/// "joint_command joints[{}].{} must be finite (no NaN/Infinity), got {}".
Result<void, HandError> validate_joint_command(
    const std::array<core::JointCommand, kHand2Joints>& joints);

/// The lines of the "param readback" log (each "[{device}] param readback sn={} path={}" and
/// the per-joint texts). `modes` decides which joints the MIT and motion lines list (modes 1
/// and 5, and 2); an absent entry reads "offline".
std::string readback_modes_line(std::string_view device, std::string_view sn,
                                std::span<const std::uint8_t> modes);
std::string readback_mit_line(std::string_view device, std::string_view sn,
                              std::span<const std::uint8_t> modes,
                              std::span<const std::optional<core::MitParam>> mit);
std::string readback_motion_line(std::string_view device, std::string_view sn,
                                 std::span<const std::uint8_t> modes,
                                 std::span<const std::optional<core::MotionProfile>> profiles);
std::string readback_effort_line(std::string_view device, std::string_view sn,
                                 std::span<const std::optional<float>> limits);

}  // namespace ovix::sdk

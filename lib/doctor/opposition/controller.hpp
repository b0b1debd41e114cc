#pragma once

// The thumb-opposition controller: the phase machine that takes the hand from its
// initialisation posture through the thumb's preparation, approach and pressing against each
// finger (index to pinky) and the finger's parking, and at every control step says where the
// 20 joints go. Its progress messages (fixed texts, in Chinese) go to a bounded
// log of 256; every command and step holds the controller's lock, the log is written after it
// is released.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/schema/member_kinds.hpp"
#include "doctor/opposition/config.hpp"
#include "doctor/opposition/control_math.hpp"

namespace ovix::doctor::opposition {

/// A progress message, its text held in place so that a control step that makes one
/// allocates nothing. The longest text is about 100 bytes; one longer than the capacity is cut
/// at the last whole character that fits.
struct ProgressMessage {
  static constexpr std::size_t kTextCapacity = 192;
  ProgressMessage() = default;
  ProgressMessage(std::string_view text, std::uint8_t kind = 0);

  core::InlineText<kTextCapacity> text;
  std::uint8_t kind = 0;  ///< 0 or 1
};

/// The last 256 messages, oldest dropped first, in a ring of its own.
class ProgressLog {
 public:
  static constexpr std::size_t kCapacity = 256;
  void push(const ProgressMessage& message);
  std::deque<ProgressMessage> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::array<ProgressMessage, kCapacity> ring_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
};

struct OppositionStatus {
  std::optional<std::uint64_t> active_finger;
  double phase_timer = 0;
  double alpha = 0;
  double distance = 0;
  double approach_threshold = 0;
  double normal_dot = 1;
  double internal_force_n = 0;
  double largest_effort = 0;
  double largest_step = 0;
  double largest_tracking_error = 0;
  double contact_settle_timer = 0;
  double axis_alignment = 0;
  bool reference_lead_saturated = false;
  bool pressing_mode_switch = false;
  /// The joint efforts of the internal force last commanded (0 outside the pressing): the
  /// trial's joint-space pressing direction.
  JointArray pressing_efforts{};
  OppositionStage stage = OppositionStage::None;
  std::uint8_t pressing_mode = 0;
  OppositionPhase phase = OppositionPhase::Idle;
};

struct OppositionCommand {
  std::optional<ProgressMessage> message;
  JointArray positions{};
  JointArray velocities{};
  JointArray efforts{};
};

class OppositionController {
 public:
  static Result<std::unique_ptr<OppositionController>, std::string> create(
      const OppositionControllerConfig& config, std::shared_ptr<ProgressLog> log);

  Result<void, std::string> begin_initialization(const JointSnapshot& snapshot);
  Result<void, std::string> start_opposition();
  Result<void, std::string> end_finger_manually(const JointSnapshot& snapshot);
  void stop_opposition();
  Result<void, std::string> set_internal_force(double newtons);
  Result<void, std::string> select_thumb_posture(std::uint8_t type);
  Result<void, std::string> resync_reference(const JointSnapshot& snapshot);
  OppositionStatus status() const;
  /// One control step of `dt` seconds (clamped to [0.0001, 0.05]).
  Result<OppositionCommand, std::string> step(const JointSnapshot& snapshot, double dt);

  std::uint8_t posture_type() const;
  OppositionControllerConfig config() const;

 private:
  OppositionController(const OppositionControllerConfig& config, std::shared_ptr<ProgressLog> log);
  void install_preset(const PosturePreset& preset, std::uint8_t type);
  void reset_finger();
  std::optional<ProgressMessage> begin_preparing(std::uint64_t finger);
  bool reached(const JointArray& target) const;
  void opposing_step(const JointArray& measured, double dt, JointArray& target,
                     std::optional<JointArray>& efforts, std::optional<ProgressMessage>& message);

  mutable std::mutex mutex_;
  std::shared_ptr<ProgressLog> log_;
  OppositionControllerConfig config_;
  ControllerModel model_;
  OppositionPhase phase_ = OppositionPhase::Idle;
  OppositionStage stage_ = OppositionStage::None;
  std::optional<std::uint64_t> finger_;
  std::uint8_t posture_ = 1;
  PosturePreset preset_{};
  JointArray init_posture_{}, preparation_target_{}, regularization_reference_{},
      contact_reference_{}, entry_positions_{}, last_efforts_{}, last_approach_step_{};
  ReferenceState reference_;
  double phase_timer_ = 0, approach_timer_ = 0, contact_timer_ = 0;
  double distance_ = 0, normal_dot_ = 1, alignment_ = 0, largest_step_ = 0,
         largest_tracking_error_ = 0;
  Vec3 difference_ = Vec3::Zero(), entry_difference_ = Vec3::Zero();
  bool contact_tracking_ = false;
  AxisFilter axis_filter_;
  std::uint8_t pressing_mode_ = 0;
};

/// "拇指", "食指", "中指", "无名指", "小指".
const char* finger_name(std::size_t finger);

}  // namespace ovix::doctor::opposition

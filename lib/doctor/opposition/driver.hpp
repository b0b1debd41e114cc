#pragma once

// The driver around the thumb-opposition controller: until the controller is initialised a
// command shaper holds the hand where it is; afterwards the controller's targets pass an outer
// speed limit (the pressing finger's and the thumb's joints exactly), get the fixed gains 3.0 /
// 0.05, and the gravity feed-forward added to their efforts (clamped to the effort limit 1.0)
// before the command sink sends them. A recorder, when one is in the slot, may keep a record
// of each step. Three locks: the recorder slot (only at the start of a step), the driver
// state (a whole step or command) and the controller's own, always taken in that order.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "doctor/opposition/controller.hpp"
#include "doctor/opposition/feedback.hpp"
#include "doctor/opposition/qc.hpp"
#include "doctor/opposition/shaper.hpp"

namespace ovix::doctor::opposition {

inline constexpr double kDriverKp = 3.0;
inline constexpr double kDriverKd = 0.05;
inline constexpr double kEnvelopeEffortLimit = 1.0;

/// One command for the hand.
struct DriverCommand {
  JointArray positions{}, velocities{}, efforts{}, kp{}, kd{};
};

using CommandSink = std::function<Result<void, std::string>(const DriverCommand&)>;

/// What a recorder keeps of one step.
struct DriverStepRecord {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
  double raw_dt = 0, dt = 0;
  JointSnapshot snapshot;
  double snapshot_age_s = 0;
  JointArray envelope_offsets{};
  DriverCommand command;
  OppositionStatus controller;
  std::optional<std::string> sink_error;
};

/// Where a recorder plugs in.
class RecorderSlot {
 public:
  virtual ~RecorderSlot() = default;
  /// Before sending: whether this step is wanted.
  virtual bool wants_step() = 0;
  /// After sending, with the sink's result: whether to keep it.
  virtual bool keep_step(const Result<void, std::string>& sink_result) = 0;
  virtual void record(const DriverStepRecord& record) = 0;
};

class OppositionDriver {
 public:
  /// Fails with "max_speed_rad_s must be finite and positive" or the configuration's check.
  static Result<std::unique_ptr<OppositionDriver>, std::string> create(
      double max_speed_rad_s, std::shared_ptr<ProgressLog> log);

  /// One control step: the controller's (or, before it runs, the shaper's) targets under the
  /// speed limit, the gains, the envelope's efforts, then `sink`; the sink's result.
  Result<void, std::string> step(const JointSnapshot& snapshot, double dt, const CommandSink& sink);
  /// The shaper, the controller's reference and the envelope follow the snapshot.
  Result<void, std::string> resync(const JointSnapshot& snapshot);

  Result<void, std::string> begin_initialization(const JointSnapshot& snapshot);
  Result<void, std::string> start_opposition();
  Result<void, std::string> end_finger_manually(const JointSnapshot& snapshot);
  Result<void, std::string> stop_opposition(const JointSnapshot* snapshot);
  Result<void, std::string> set_internal_force(double newtons);
  Result<void, std::string> select_thumb_posture(std::uint8_t type);
  /// The controller's status; while the shaper drives, an idle one.
  OppositionStatus status() const;

  void set_recorder(std::shared_ptr<RecorderSlot> recorder);

 private:
  OppositionDriver(double max_speed, CommandShaper shaper,
                   std::unique_ptr<OppositionController> controller);

  mutable std::mutex recorder_mutex_;
  std::shared_ptr<RecorderSlot> recorder_;
  mutable std::mutex mutex_;
  std::unique_ptr<OppositionController> controller_;
  CommandShaper shaper_;
  FeedForwardSource envelope_{kEnvelopeEffortLimit, 1.0};
  JointArray reference_{};
  double max_speed_;
  bool controller_mode_ = false;
  bool reference_initialised_ = false;
};

/// The QC observation of one feedback pair under the controller's status: `elapsed_ms` since
/// the evidence began; `first_pressing` marks the trial's first pressing pair, which tells
/// that the approach settled.
OppositionSample opposition_sample(const OppositionStatus& status, const FeedbackPair& pair,
                                   std::uint64_t elapsed_ms, bool first_pressing);

}  // namespace ovix::doctor::opposition

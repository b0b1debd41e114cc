#pragma once

// The EMF and IMU finger fusion of one glove, run by its `hand_joint_angles` task on each solved
// frame while a synthesized topic of the glove is computed: per finger an EMF trust gate, the
// shared finger filter fed and anchored, coasting on the filter's pose (a second, virtual solve)
// while the EMF is not trusted, a blend between the two sources, a closed-form finger model,
// and the three fused results left in the `SynthesizedRegistry`.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "sdk/algorithms/hand_solver.hpp"
#include "sdk/device/glove/handlers/kf_shared.hpp"
#include "sdk/storage/param_store.hpp"

namespace ovix::sdk::glove {

inline constexpr std::string_view kHandJointAnglesTarget =
    "ovix_sdk::devices::ovix_glove::handlers::hand_joint_angles";

/// One warning per 10 s, shared by the solve and the coast solve of a task.
class WarnLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit WarnLimiter(Clock clock) : clock_(std::move(clock)) {}
  bool admit();

 private:
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

/// Whether a finger's EMF pose is trusted: entered after 0.4 s at confidence ≥ 0.85 with a
/// confidence-rate EMA under 0.3/s in magnitude; kept while ≥ 0.85 and the EMA ≥ −0.15/s.
struct TrustGate {
  double last = 0;
  double rate_ema = 0;
  double stable_time = 0;
  bool has_last = false;
  bool trusted = false;
  bool step(double confidence, double dt);
};

/// The blend of one finger's output between the solved angles J and its coast source: the
/// offsets taken at a switch, held while the blend progress c stays under 0.05 after losing
/// trust, then decaying with 1 − c.
struct FingerBlend {
  std::array<double, 5> previous{};
  std::array<double, 5> offsets{};
  bool previous_valid = false;
  bool previous_trusted = false;
  bool hold = false;

  /// The output angles of a frame; without a filter output (`available` false) they are J.
  std::array<double, 5> step(const std::array<double, 5>& j, const std::array<double, 5>& coast,
                             bool trusted, bool available, double c);
};

class FingerFusion {
 public:
  FingerFusion(std::string serial, HandSide side, std::shared_ptr<SdkParamStore> store);

  /// Fuses one frame (at least 5 poses, 5 fingers and 21 skeleton points: the caller checks).
  void run(const core::EmfPoseArray& frame, const algorithms::HandSolution& solution,
           algorithms::HandSolver& solver, WarnLimiter& limiter);
  /// Gives every filter of the fusion set the chains of `urdf` (after a hand-model reload).
  void reinstall(std::string_view urdf);
  /// No synthesized topic any more: filters reset, set dropped, slots removed, gates cleared.
  void tear_down();
  /// At the task's stop: the slot values this fusion wrote removed, its filters let go, and the
  /// glove's filters that no other task holds dropped from the registry.
  void release();
  bool active() const { return set_.has_value(); }

 private:
  struct Model {
    Eigen::Vector3d base = Eigen::Vector3d::Zero();
    std::array<double, 3> lengths{};
    FingerBlend blend;
    bool thumb = false, geometry_valid = false;
  };
  struct Dwell {
    bool active = false;
    std::uint64_t marker = 0;
    double accumulated = 0;
  };
  struct Set {
    std::array<SharedKf, 5> filters;
    std::array<Model, 5> models;
  };
  /// The values last written to the synthesized slots.
  struct Slots {
    std::shared_ptr<const core::FusedHandJointAngles> joint_angles;
    std::shared_ptr<const core::HandSkeleton> skeleton;
    std::shared_ptr<const core::FingertipPoses> tip_poses;
  };
  struct FingerWork;
  struct FingerOutput;

  void build_set();
  void remove_slots();
  /// The time step of a frame (s): since the previous frame, or the default at a gap or a
  /// time that does not advance.
  double frame_dt(std::uint64_t timestamp_us);
  /// The finger's trust gate, filter, blend start and timed blend for one frame.
  FingerWork update_finger(std::size_t f, const core::EmfPose& pose,
                           const std::array<double, 5>& solved, double dt);
  /// The solve of the frame with the coasting fingers' filter poses in place of their EMF
  /// poses; none when no finger coasts or the solve fails (warned through `limiter`).
  static std::optional<algorithms::HandSolution> solve_coast(const core::EmfPoseArray& frame,
                                                             const std::array<FingerWork, 5>& work,
                                                             algorithms::HandSolver& solver,
                                                             WarnLimiter& limiter);
  /// The finger's blended angles and closed-form chain; none while its geometry is unknown.
  std::optional<FingerOutput> blend_finger(std::size_t f, const FingerWork& w,
                                           const std::array<double, 5>& coast_source,
                                           const algorithms::HandSolution& solution);
  /// The three fused results, the solution's with the fingers of `outputs` replaced, into the
  /// synthesized slots.
  void publish(const core::EmfPoseArray& frame, const algorithms::HandSolution& solution,
               const std::vector<FingerOutput>& outputs);

  std::string serial_;
  HandSide side_;
  std::shared_ptr<SdkParamStore> store_;
  std::array<TrustGate, 5> gates_{};
  std::array<Dwell, 5> dwell_{};
  std::optional<double> previous_t_;
  std::optional<Set> set_;
  Slots slots_;
};

/// The process-wide fusion timing: EMA of the fusion time per frame (ms) and the frame count.
struct FusionStats {
  double ema_ms = 0;
  std::uint64_t frames = 0;
};
FusionStats fusion_stats();

}  // namespace ovix::sdk::glove

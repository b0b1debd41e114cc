#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "korvel/ik/qp_ik.hpp"

namespace ovix::korvel {

class IkPool;

/// The error of the IK interface: a fixed context and the text of its cause.
struct IkApiError {
  enum class Kind { Urdf, Io, Config, ThreadPool };
  Kind kind = Kind::Urdf;
  std::string context;
  std::string source;  ///< the cause's text

  /// "URDF format error: {context}", "io error during {context}", "config error during
  /// {context}" or "thread pool build error during {context}".
  std::string text() const;
};

/// One finger's target: quaternion x, y, z, w (any length), position x, y, z in metres, and
/// an eighth value that is not read.
using FingerTarget = std::array<float, 8>;
using IkTargets = std::array<FingerTarget, 5>;

struct IkSolveResult {
  std::array<double, 21> theta{};       ///< radians, hand layout
  std::array<double, 5> confidence{};   ///< 1 − min(pos_err / 0.02 m, 1)
  std::array<double, 5> pos_err{};      ///< metres
  std::array<double, 5> rot_err{};      ///< degrees
  std::array<std::size_t, 5> trials{};  ///< trial evaluations per finger, retries included
};

struct IkApiOutput {
  IkSolveResult result;
  /// Per finger four landmark frames (quaternion x, y, z, w, translation) in the wrist frame.
  std::array<float, 140> landmarks{};
};

/// Inverse kinematics of a whole hand from a calibration result's wrist-base description:
/// five QP solvers, one per finger, optionally run on five worker threads.
class IkApiSolver {
 public:
  /// Builds from wrist-base URDF text (a left hand when it holds `<robot name="left_hand">`,
  /// which mirrors the joint limits). Without `config` the defaults apply. Chains with fewer
  /// than five thumb or four finger joints are refused (Config).
  static Result<IkApiSolver, IkApiError> from_urdf_str(
      std::string_view urdf, const std::optional<QpIkConfig>& config = std::nullopt);

  IkApiSolver(IkApiSolver&&) noexcept;
  IkApiSolver& operator=(IkApiSolver&&) noexcept;
  ~IkApiSolver();

  /// Builds the worker pool once; later calls do nothing.
  Result<void, IkApiError> ensure_parallel_pool() const;
  /// Switches parallel solving; turning it on builds the pool first.
  Result<void, IkApiError> set_parallel(bool enabled);
  bool parallel() const { return parallel_; }
  bool has_pool() const;

  /// Solves all five fingers from their last angles (40 iterations, retries above 5 mm).
  IkSolveResult solve_angles(const IkTargets& targets);
  /// `solve_angles` and the landmark frames at the solved angles.
  IkApiOutput solve(const IkTargets& targets);

  /// The finger solvers (solver i solves finger i).
  std::vector<QpIkSolver>& solvers() { return solvers_; }
  const std::vector<QpIkSolver>& solvers() const { return solvers_; }
  bool left_hand() const { return left_; }

 private:
  IkApiSolver() = default;

  std::vector<QpIkSolver> solvers_;
  mutable std::unique_ptr<std::mutex> pool_mutex_ = std::make_unique<std::mutex>();
  mutable std::unique_ptr<IkPool> pool_;
  bool parallel_ = false;
  bool left_ = false;
};

}  // namespace ovix::korvel

/*
 * Builds five finger solvers from a wrist-base URDF and uses them to turn five finger targets into
 * joint angles, error figures and landmark poses. Construction reroots the text, passes it to the
 * solvers through a temporary file and checks that each chain has enough joints for the angle
 * layout. Each solve then runs finger f on solver f, in a loop or on a pool that is built on first
 * demand under a mutex. The landmarks are computed from the solved angles, so they come last.
 */
#include "korvel/ik/ik_api.hpp"

#include <cmath>
#include <exception>

#include "base/log/log.hpp"
#include "korvel/ik/ik_pool.hpp"
#include "korvel/urdf/joint_limits.hpp"
#include "korvel/urdf/reroot.hpp"
#include "korvel/urdf/temp_urdf.hpp"

namespace ovix::korvel {
namespace {

constexpr std::string_view kLogTarget = "ovix_korvel::api::solve_ik";
constexpr double kDegreesPerRadian = 57.29577951308232;

}  // namespace

// Gives only the kind and the context, such as "io error during tempfile create"; the underlying
// error text is not included.
std::string IkApiError::text() const {
  switch (kind) {
    case Kind::Urdf:
      return "URDF format error: " + context;
    case Kind::Io:
      return "io error during " + context;
    case Kind::Config:
      return "config error during " + context;
    case Kind::ThreadPool:
      return "thread pool build error during " + context;
  }
  return context;
}

// Defined here, where IkPool is a complete type, because destroying or replacing the owned pool
// needs its destructor.
IkApiSolver::IkApiSolver(IkApiSolver&&) noexcept = default;
IkApiSolver& IkApiSolver::operator=(IkApiSolver&&) noexcept = default;
IkApiSolver::~IkApiSolver() = default;

Result<IkApiSolver, IkApiError> IkApiSolver::from_urdf_str(
    std::string_view urdf, const std::optional<QpIkConfig>& config) {
  using Kind = IkApiError::Kind;
  // Handedness is read from the text as given, before rerooting, and later decides whether the
  // limits are mirrored.
  const bool left = is_left_hand_urdf(urdf);
  auto tx = reroot_to_tx_base(urdf);
  if (!tx) {
    return fail(IkApiError{
        Kind::Urdf,
        "expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed",
        tx.error().text()});
  }
  // The solvers load the model by path, so this object has to stay alive until the loop below is
  // done.
  auto file = TempUrdfFile::write(*tx);
  if (!file) {
    const bool create = file.error().stage == TempUrdfFile::Stage::Create;
    return fail(IkApiError{Kind::Io, create ? "tempfile create" : "tempfile write",
                           file.error().error.message()});
  }
  JointLimitTable limits = load_joint_limits(JOINT_LIMITS_JSON);
  if (left) limits = mirror_joint_limits(limits);
  const QpIkConfig cfg = config.value_or(QpIkConfig{});
  IkApiSolver api;
  api.left_ = left;
  // One solver per finger, all from the same file and limits, so that parallel finger tasks never
  // use the same solver object.
  api.solvers_.reserve(5);
  for (std::size_t f = 0; f < 5; ++f) {
    auto solver = QpIkSolver::from_urdf(file->path(), limits, cfg);
    if (!solver) {
      return fail(IkApiError{Kind::Config, "QpIkSolver from_urdf", solver.error().full_text()});
    }
    // The 21-angle layout needs five thumb joints and four per finger.
    for (std::size_t g = 0; g < 5; ++g) {
      // Longer chains are accepted, but solve_angles copies only the first 5 or 4 angles.
      const std::size_t need = g == 0 ? 5 : 4;
      if (solver->finger_dof(g) < need) {
        return fail(IkApiError{
            Kind::Config, "QpIkSolver from_urdf",
            "finger " + std::to_string(g) + " chain has " + std::to_string(solver->finger_dof(g)) +
                " movable joints, the joint-angle layout needs " + std::to_string(need)});
      }
    }
    api.solvers_.push_back(std::move(*solver));
  }
  OVIX_LOG_INFO(kLogTarget, "korvel IK solver: detected {} URDF, joint limits {}",
                left ? "left-hand" : "right-hand",
                left ? "Y-mirrored (X/Z joints flipped)" : "default");
  return api;
}

bool IkApiSolver::has_pool() const {
  std::lock_guard lock(*pool_mutex_);
  return pool_ != nullptr;
}

// Builds the pool at most once: the lock is held during construction, so a concurrent caller waits
// and then finds it. If construction throws, pool_ stays null and a later call tries again. This
// alone does not switch solving to parallel.
Result<void, IkApiError> IkApiSolver::ensure_parallel_pool() const {
  std::lock_guard lock(*pool_mutex_);
  if (pool_) return {};
  try {
    pool_ = std::make_unique<IkPool>();
  } catch (const std::exception& e) {
    return fail(IkApiError{IkApiError::Kind::ThreadPool, "lazy build IK parallel pool", e.what()});
  }
  return {};
}

// A failed pool build returns before the flag changes. Switching off keeps the pool for the next
// time.
Result<void, IkApiError> IkApiSolver::set_parallel(bool enabled) {
  if (enabled) {
    if (auto ok = ensure_parallel_pool(); !ok) return ok;
  }
  parallel_ = enabled;
  return {};
}

namespace {

/// One frame's finger problems and their results, which the finger tasks share.
struct FrameWork {
  std::vector<QpIkSolver>* solvers = nullptr;
  std::array<Vec3, 5> position;
  std::array<Mat3, 5> rotation;
  std::array<FingerSolveResult, 5> results;

  // Touches only slot f and solver f, so the tasks need no lock between them.
  void solve(std::size_t f) {
    results[f] = (*solvers)[f].solve_finger_with_retries(f, position[f], rotation[f], 40, 0.005);
  }
};

}  // namespace

IkSolveResult IkApiSolver::solve_angles(const IkTargets& targets) {
  FrameWork work;
  work.solvers = &solvers_;
  // All solvers come from the same file, so the first one's scale holds for each of them.
  const double units = solvers_.front().model_units_per_metre();
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerTarget& t = targets[f];
    // A target is a quaternion, x, y, z, w, followed by a position in metres. Quaternions of any
    // non-zero length work: (0, 0, 0, 2) becomes (0, 0, 0, 1). Note that quaternion_matrix takes w
    // first.
    double x = t[0], y = t[1], z = t[2], w = t[3];
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    x /= n, y /= n, z /= n, w /= n;
    work.rotation[f] = quaternion_matrix(w, x, y, z);
    work.position[f] = Vec3(t[4], t[5], t[6]) * units;
  }
  // One pointer is captured, so the pool's std::function holds the task without allocating.
  auto solve_one = [frame = &work](std::size_t f) { frame->solve(f); };
  // Only the pointer is fetched under the lock, so has_pool() does not wait for a running frame. A
  // null pointer selects the serial loop.
  IkPool* pool = nullptr;
  if (parallel_) {
    std::lock_guard lock(*pool_mutex_);
    pool = pool_.get();
  }
  if (pool) {
    // The tasks point into this stack frame and their results are read next, so run must finish
    // them before it returns.
    pool->run(solve_one);
  } else {
    for (std::size_t f = 0; f < 5; ++f) solve_one(f);
  }
  IkSolveResult out;
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t at = theta_offset(f);
    const std::size_t n = f == 0 ? 5 : 4;
    for (std::size_t j = 0; j < n; ++j) out.theta[at + j] = work.results[f].angles[j];
    const double e = work.results[f].position_error;
    // Confidence falls linearly from 1 at no error to 0 at 0.02: an error of 0.005 gives 0.75. The
    // comparison on the next line also turns a NaN error into 0.
    const double c = 1 - std::min(e / 0.02, 1.0);
    out.confidence[f] = c > 0 ? c : 0;
    out.pos_err[f] = e;
    out.rot_err[f] = work.results[f].orientation_error * kDegreesPerRadian;
    out.trials[f] = work.results[f].trials;
  }
  return out;
}

IkApiOutput IkApiSolver::solve(const IkTargets& targets) {
  IkApiOutput out;
  out.result = solve_angles(targets);
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    const auto frames = solvers_[f].urdf_model()->landmark_frames(
        f, std::span<const double>(out.result.theta.data() + theta_offset(f), n));
    for (std::size_t l = 0; l < 4; ++l) {
      const auto v = frames[l].to_array();
      for (std::size_t i = 0; i < 7; ++i) {
        // Each finger takes 28 floats, four landmarks of seven values: finger 2, landmark 1, value
        // 3 goes to 56 + 7 + 3 = 66.
        out.landmarks[f * 28 + l * 7 + i] = static_cast<float>(v[i]);
      }
    }
  }
  return out;
}

}  // namespace ovix::korvel

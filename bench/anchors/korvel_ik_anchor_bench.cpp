// Our finger IK against KDL's ChainIkSolverPos_LMA on the same chains (read by our URDF
// reader), warm-started along the same glove-like trajectory, one thread each. KDL's tolerance
// starts loose and is tightened until its median coil error is no larger than ours; each step
// prints both times, both errors and the ratio. Then the cost of one step: our time per trial
// evaluation beside KDL's time per iteration, with KDL held to our mean trial count.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <vector>

#include "korvel/fk/urdf_fk.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/ik/ik_api.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/joint_limits.hpp"
#include "korvel/urdf/reroot.hpp"

using namespace ovix::korvel;
using Clock = std::chrono::steady_clock;

namespace {

KDL::Frame to_kdl(const RigidTransform& t) {
  return KDL::Frame(
      KDL::Rotation::Quaternion(t.rotation.x(), t.rotation.y(), t.rotation.z(), t.rotation.w()),
      KDL::Vector(t.translation.x(), t.translation.y(), t.translation.z()));
}

KDL::Chain to_kdl(const UrdfFingerChain& chain) {
  KDL::Chain out;
  for (const ChainJoint& j : chain.joints) {
    const KDL::Frame o = to_kdl(j.origin);
    const KDL::Vector axis = o.M * KDL::Vector(j.axis.x(), j.axis.y(), j.axis.z());
    switch (j.kind) {
      case ChainJointKind::Revolute:
        out.addSegment(KDL::Segment(KDL::Joint(o.p, axis, KDL::Joint::RotAxis), o));
        break;
      case ChainJointKind::Prismatic:
        out.addSegment(KDL::Segment(KDL::Joint(o.p, axis, KDL::Joint::TransAxis), o));
        break;
      default:
        out.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), o));
    }
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr std::size_t kFrames = 600;

// The trajectory, every angle on its own sine inside its limits: each frame's fingertip
// targets for our solver and the same poses as KDL frames.
struct Trajectory {
  std::vector<IkTargets> targets;
  std::vector<std::array<KDL::Frame, 5>> goals;
};

Trajectory trajectory(UrdfFk& fk, const JointLimitTable& limits) {
  Trajectory out;
  for (std::size_t n = 0; n < kFrames; ++n) {
    IkTargets t{};
    std::array<KDL::Frame, 5> g;
    for (std::size_t f = 0; f < 5; ++f) {
      double a[5];
      for (std::size_t j = 0; j < (f == 0 ? 5u : 4u); ++j) {
        const auto [lo, hi] = limits[f][j];
        a[j] = lo + (0.5 + 0.4 * std::sin(0.05 * double(n) + double(j + f))) * (hi - lo);
      }
      fk.fingers[f].update(a);
      const RigidTransform& p = fk.fingers[f].end_pose;
      t[f] = {float(p.rotation.x()),    float(p.rotation.y()),
              float(p.rotation.z()),    float(p.rotation.w()),
              float(p.translation.x()), float(p.translation.y()),
              float(p.translation.z()), 0};
      g[f] = to_kdl(p);
    }
    out.targets.push_back(t);
    out.goals.push_back(g);
  }
  return out;
}

// Our sequential run: seconds per frame, every coil error, and the trials each finger solve
// spent (their sum and a histogram; one solve spends at most 40 + 2 x 36).
struct OurRun {
  double seconds_per_frame = 0;
  std::vector<double> err;
  std::size_t trials = 0;
  std::array<std::size_t, 41 * 3> trial_histogram{};
};

OurRun run_ours(IkApiSolver& api, const std::vector<IkTargets>& targets) {
  OurRun out;
  const auto t0 = Clock::now();
  for (const IkTargets& t : targets) {
    const IkSolveResult r = api.solve_angles(t);
    for (double e : r.pos_err) out.err.push_back(e);
    for (std::size_t n : r.trials) {
      out.trials += n;
      ++out.trial_histogram[std::min(n, out.trial_histogram.size() - 1)];
    }
  }
  out.seconds_per_frame = std::chrono::duration<double>(Clock::now() - t0).count() / kFrames;
  return out;
}

// KDL's run over the trajectory: the seconds spent in its solves alone, every coil error, and
// the iterations its solves spent (at least one each).
struct KdlRun {
  double seconds = 0;
  std::vector<double> err;
  std::size_t iterations = 0;
};

// KDL's LMA on each finger's chain with tolerance `eps` and at most `max_iterations`, warm
// started from our rest angles and then from its own last answer.
KdlRun run_kdl(const std::vector<KDL::Chain>& chains, const IkApiSolver& api,
               const std::vector<std::array<KDL::Frame, 5>>& goals, double eps,
               unsigned max_iterations) {
  KdlRun out;
  for (std::size_t f = 0; f < 5; ++f) {
    KDL::ChainIkSolverPos_LMA ik(chains[f], eps, max_iterations);
    KDL::ChainFkSolverPos_recursive fks(chains[f]);
    KDL::JntArray q(chains[f].getNrOfJoints()), solved(q.rows());
    for (unsigned i = 0; i < q.rows(); ++i) q(i) = api.solvers()[f].rest_angles(f)[i];
    for (std::size_t n = 0; n < kFrames; ++n) {
      const auto s = Clock::now();
      ik.CartToJnt(q, goals[n][f], solved);
      out.seconds += std::chrono::duration<double>(Clock::now() - s).count();
      out.iterations += std::size_t(std::max(ik.lastNrOfIter, 1));
      q = solved;
      KDL::Frame got;
      fks.JntToCart(solved, got);
      out.err.push_back((got.p - goals[n][f].p).Norm());
    }
  }
  return out;
}

// KDL's tolerance from loose to tight, each step printed, until its median coil error is no
// larger than ours.
void tighten_kdl(const std::vector<KDL::Chain>& chains, const IkApiSolver& api,
                 const Trajectory& path, double ours, double our_median) {
  for (double eps : {1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-7, 1e-9}) {
    const KdlRun run = run_kdl(chains, api, path.goals, eps, 500);
    const double kdl = run.seconds / kFrames;
    const double m = median(run.err);
    std::printf("KDL LMA eps %.0e: %.1f us/frame, median coil error %.3g m, KDL/ours time %.2f\n",
                eps, kdl * 1e6, m, kdl / ours);
    if (m <= our_median) break;
  }
}

// Per step. The temporal term keeps most solves off the 1e-8 m stop, so a solve tends to
// spend its whole budget of 40 trials; KDL is held to our mean trial count.
void compare_steps(const std::vector<KDL::Chain>& chains, const IkApiSolver& api,
                   const Trajectory& path, const OurRun& our) {
  const double ours = our.seconds_per_frame;
  const double solves = 5.0 * kFrames;
  const double mean_trials = double(our.trials) / solves;
  std::size_t at_budget = 0;
  for (std::size_t n = 40; n < our.trial_histogram.size(); ++n) at_budget += our.trial_histogram[n];
  std::printf("ours: %.1f trials per finger solve (%.0f%% at 40 or more), %.2f us per trial\n",
              mean_trials, 100.0 * double(at_budget) / solves, ours * 1e6 / 5 / mean_trials);
  const unsigned equal = unsigned(std::lround(mean_trials));
  const KdlRun run = run_kdl(chains, api, path.goals, 1e-12, equal);
  const double kdl_per_iteration = run.seconds * 1e6 / double(run.iterations);
  std::printf(
      "KDL LMA at %u iterations: %.1f iterations per solve, %.2f us per iteration, "
      "median coil error %.3g m; KDL/ours per step %.2f\n",
      equal, double(run.iterations) / solves, kdl_per_iteration, median(run.err),
      kdl_per_iteration / (ours * 1e6 / 5 / mean_trials));
}

}  // namespace

int main() {
  const HandModel model = *parse_skeleton_json(DEFAULT_SKELETON_JSON);
  const std::string tx = *generate_urdf(HAND_URDF_TEMPLATE, model);
  const JointLimitTable limits = load_joint_limits(JOINT_LIMITS_JSON);
  UrdfFk fk = *UrdfFk::from_urdf_text(tx, "anchor");
  const Trajectory path = trajectory(fk, limits);

  IkApiSolver api = std::move(*IkApiSolver::from_urdf_str(*reroot_to_wrist_base(tx)));
  const OurRun our = run_ours(api, path.targets);
  const double our_median = median(our.err);

  std::vector<KDL::Chain> chains;
  for (std::size_t f = 0; f < 5; ++f) chains.push_back(to_kdl(fk.fingers[f]));
  std::printf("ours: %.1f us/frame, median coil error %.3g m\n", our.seconds_per_frame * 1e6,
              our_median);
  tighten_kdl(chains, api, path, our.seconds_per_frame, our_median);
  compare_steps(chains, api, path, our);
  return 0;
}

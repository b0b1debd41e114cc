/*
 * Turns recorded glove frames into a fitted hand model, its robot descriptions and a quality
 * summary. `prepare_calibration` validates and averages the frames, seeds the joint angles and
 * builds the bounds; `calibrate` hands that problem to the optimizer, then generates, evaluates
 * and re-roots the description. All stages share one flat vector: 61 model parameters followed by
 * 21 joint angles for each pose, in the order of `kPoseTable`. A left hand is fitted in mirrored
 * form, and its descriptions, EMF base and coil offsets are mirrored back at the end. Expected
 * failures return a `CalibrateError`, while broken internal invariants crash.
 */
#include "korvel/fit/calibrate.hpp"

#include <fmt/format.h>

#include <Eigen/Eigenvalues>
#include <cmath>

#include "base/crash.hpp"
#include "base/text/float.hpp"
#include "korvel/evaluation/report.hpp"
#include "korvel/fit/params.hpp"
#include "korvel/hand/skeleton_json.hpp"
#include "korvel/ik/qp_ik.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/mirror.hpp"
#include "korvel/urdf/reroot.hpp"
#include "korvel/urdf/temp_urdf.hpp"

namespace ovix::korvel {
namespace {

// `sdk` is the key looked up in the caller's frames and shown in errors; `internal` becomes the
// name of the fitted pose.
struct PoseRow {
  const char* sdk;
  const char* internal;
};
// Row order fixes where each pose's angles sit: row k starts at index 61 + 21·k. It also decides
// which pose is reported first when several are missing.
constexpr PoseRow kPoseTable[6] = {{"flat_open", "palmFlat"},
                                   {"pinch_index", "pinchLoop_index"},
                                   {"pinch_middle", "pinchLoop_middle"},
                                   {"pinch_ring", "pinchLoop_ring"},
                                   {"pinch_pinky", "pinchLoop_pinky"},
                                   {"four_finger_bend_90", "tableTop"}};

// The cause is stored for the caller but does not appear in `text()`, which prints only the stage
// for this kind.
CalibrateError config_error(std::string stage, std::string cause) {
  CalibrateError e;
  e.kind = CalibrateError::Kind::Config;
  e.stage = std::move(stage);
  e.cause = std::move(cause);
  return e;
}

}  // namespace

// Only a generation failure includes its cause in the text; for the config, io, reroot and mirror
// kinds a caller has to read `cause` separately.
std::string CalibrateError::text() const {
  switch (kind) {
    case Kind::MissingPose:
      return "missing required pose: " + pose;
    case Kind::PoseHasNoFrames:
      return fmt::format("pose '{}' has no frames", pose);
    case Kind::WrongFingerCount:
      return fmt::format("pose '{}' frame {}: expected {} fingers, got {}", pose, frame, expected,
                         got);
    case Kind::Config:
      return "config error during " + stage;
    case Kind::Io:
      return "io error during " + stage;
    case Kind::UrdfReroot:
      return "urdf reroot failed";
    case Kind::UrdfMirror:
      return "urdf y-mirror failed";
    case Kind::UrdfGeneration:
      return "urdf generation failed: " + cause;
  }
  return {};
}

// Returns the caller-facing keys, in the order in which `prepare_calibration` checks them.
std::vector<std::string> required_poses() {
  std::vector<std::string> out;
  for (const PoseRow& r : kPoseTable) out.emplace_back(r.sdk);
  return out;
}

// Makes a single pass over every pose given, including poses outside the table, and condenses it
// into one line. Returns none when there is no quaternion at all, which also keeps the percentage
// from dividing by zero.
std::optional<std::string> quaternion_check_line(const PoseFrames& poses) {
  std::size_t total = 0, violations = 0;
  double worst = 0;
  std::string first_key;
  std::size_t first_frame = 0, first_finger = 0;
  double first_norm = 0;
  for (const auto& [key, frames] : poses) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      for (std::size_t j = 0; j < frames[i].poses.size(); ++j) {
        const auto& q = frames[i].poses[j].pose.orientation;
        const double x = q.x, y = q.y, z = q.z, w = q.w;
        const double norm = std::sqrt(x * x + y * y + z * z + w * w);
        const double dev = std::abs(norm - 1);
        ++total;
        worst = std::max(worst, dev);
        // The maximum tracks every deviation, but only those above 1e-4 count as violations. A
        // norm of 1.00005 can therefore show up as the maximum of an INFO line.
        if (dev > 1e-4) {
          // Details are kept for the first violation only, in the iteration order of the pose map;
          // later ones just raise the count.
          if (violations == 0) {
            first_key = key;
            first_frame = i;
            first_finger = j;
            first_norm = norm;
          }
          ++violations;
        }
      }
    }
  }
  if (total == 0) return std::nullopt;
  if (violations == 0) {
    return fmt::format(
        "[INFO] transform_poses: all {} quaternions are unit (max |norm - 1| = {})\n", total,
        base::text::exponent(worst, 2));
  }
  return fmt::format(
      "[WARN] transform_poses: non-unit quaternions detected: {}/{} ({}%), max |norm - 1| = {}, "
      "first at pose='{}' frame={} finger={} norm={}\n",
      violations, total,
      base::text::fixed(static_cast<double>(violations) * 100 / static_cast<double>(total), 2),
      base::text::exponent(worst, 2), first_key, first_frame, first_finger,
      base::text::fixed(first_norm, 6));
}

// Averages one finger over all frames of a pose. The list must not be empty and each frame must
// contain `finger`; `prepare_calibration` checks both before calling. Positions are scaled by 1000
// into the millimetres the model works in.
FingerObservation average_observation(const std::vector<core::EmfPoseArray>& frames,
                                      std::size_t finger) {
  FingerObservation o;
  Vec3 sum = Vec3::Zero();
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  for (const core::EmfPoseArray& f : frames) {
    const core::Pose& p = f.poses[finger].pose;
    sum +=
        Vec3(static_cast<double>(p.position[0]) * 1000, static_cast<double>(p.position[1]) * 1000,
             static_cast<double>(p.position[2]) * 1000);
    const Eigen::Vector4d q(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
    // q and −q describe the same rotation but would cancel in a plain mean. Their outer products
    // are equal, so summing these makes the sign irrelevant.
    m += q * q.transpose();
  }
  const double n = static_cast<double>(frames.size());
  o.position = sum / n;
  Eigen::Vector4d q;
  // One frame needs no averaging, so its quaternion is taken directly in the same w, x, y, z order
  // as above.
  if (frames.size() == 1) {
    const auto& r = frames[0].poses[finger].pose.orientation;
    q = Eigen::Vector4d(r.w, r.x, r.y, r.z);
  } else {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> eig(m / n);
    // The eigenvector of the largest eigenvalue is the unit quaternion with the greatest summed
    // squared dot product with the samples, hence the average rotation.
    q = eig.eigenvectors().col(3);  // eigenvalues ascend
  }
  // A single frame's quaternion may be off unit length, since the earlier check only reports it.
  q.normalize();
  o.rotation = quaternion_matrix(q(0), q(1), q(2), q(3));
  return o;
}

// Copies the angle blocks of poses `first` up to but excluding `last`. Pose 1, for example,
// occupies indices 82 to 102.
std::vector<std::array<double, 21>> split_pose_angles(std::span<const double> x, std::size_t first,
                                                      std::size_t last) {
  std::vector<std::array<double, 21>> out;
  for (std::size_t k = first; k < last; ++k) {
    // Tests the end of the block before copying: pose 0 needs at least 82 elements, pose 5 needs
    // 187.
    if (61 + 21 * (k + 1) > x.size()) ovix::base::crash("split_pose_angles: vector too short");
    std::array<double, 21> a;
    std::copy_n(x.begin() + static_cast<long>(61 + 21 * k), 21, a.begin());
    out.push_back(a);
  }
  return out;
}

// Input errors end the work at the first one found, before any fitting. Poses in `frames` that are
// not in the table are ignored by the fit. Only profile 1 selects its own skeleton; every other
// value takes the default.
Result<CalibrationProblem, CalibrateError> prepare_calibration(PoseFrames frames, bool is_left,
                                                               std::uint8_t profile,
                                                               const LineSink& lines) {
  using Kind = CalibrateError::Kind;
  // The quaternion check is reported on the caller's lines; it refuses nothing.
  if (auto line = quaternion_check_line(frames)) lines(*line);
  // Every pose of the table must be there with frames of five fingers each; a pose is fitted
  // from its frames averaged per finger.
  std::vector<CalibrationPose> poses;
  for (const PoseRow& row : kPoseTable) {
    auto it = frames.find(row.sdk);
    if (it == frames.end()) {
      CalibrateError e;
      e.kind = Kind::MissingPose;
      e.pose = row.sdk;
      return fail(e);
    }
    // Without this check the average below would divide by a frame count of zero.
    if (it->second.empty()) {
      CalibrateError e;
      e.kind = Kind::PoseHasNoFrames;
      e.pose = row.sdk;
      return fail(e);
    }
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      // `average_observation` indexes fingers 0 to 4 in every frame, so one short frame is enough
      // to refuse the pose.
      if (it->second[i].poses.size() != 5) {
        CalibrateError e;
        e.kind = Kind::WrongFingerCount;
        e.pose = row.sdk;
        e.frame = i;
        e.got = it->second[i].poses.size();
        return fail(e);
      }
    }
    CalibrationPose pose;
    pose.name = row.internal;
    for (std::size_t f = 0; f < 5; ++f) pose.observations[f] = average_observation(it->second, f);
    poses.push_back(std::move(pose));
  }
  // A left glove is fitted as the mirrored right hand.
  if (is_left) poses = mirror_poses_y(poses);
  // The flat palm is the zero-angle reference; every other pose starts from an IK solution.
  for (CalibrationPose& p : poses) {
    // The comparison uses the table's internal name, so renaming that row would send the flat palm
    // through IK as well.
    if (p.name == "palmFlat") {
      p.theta_ref = std::array<double, 21>{};
    } else {
      p.seed_by_ik = true;
    }
  }
  // The fit starts from the profile's skeleton.
  auto start = parse_skeleton_json(profile == 1 ? PROFILE1_SKELETON_JSON : DEFAULT_SKELETON_JSON);
  if (!start) return fail(config_error("skeleton_init", start.error().full_text()));
  // `initial` refers into `start`, which therefore may be moved from only in the return statement,
  // after the last use.
  const HandModel& initial = *start;
  // The parameter vector: the 61 model parameters, then 21 joint angles per pose (zero until
  // seeded).
  JointLimitTable limits = load_joint_limits(JOINT_LIMITS_JSON);
  std::vector<double> x = initial.to_vec();
  if (x.size() != kNumParams) ovix::base::crash("hand model does not give 61 parameters");
  // Six poses give 61 + 126 = 187 elements. Angles of poses that are not seeded keep the zeros
  // written here.
  x.resize(kNumParams + 21 * poses.size(), 0.0);
  // Each seeded pose's angles are solved finger by finger from rest, so that no finger's
  // solution leaks into the next.
  QpIkConfig cfg;
  cfg.dt = 1.0;
  auto solver = QpIkSolver::from_hand_model(initial, limits, cfg);
  if (!solver) return fail(config_error("QP solver init", solver.error().full_text()));
  for (std::size_t k = 0; k < poses.size(); ++k) {
    if (!poses[k].seed_by_ik) continue;
    for (std::size_t f = 0; f < 5; ++f) {
      const FingerObservation& o = poses[k].observations[f];
      const FingerSolveResult r = solver->solve_finger(f, o.position, o.rotation, 40);
      // Finger 0 has five joint angles and the others four, 5 + 4·4 = 21 for a pose.
      // `theta_offset` places each finger inside that block.
      const std::size_t n = f == 0 ? 5 : 4;
      if (r.count < n) ovix::base::crash("IK seeding returned too few angles");
      std::copy_n(r.angles.begin(), n,
                  x.begin() + static_cast<long>(61 + 21 * k + theta_offset(f)));
      solver->reset_finger(f);
    }
  }
  // Model bounds, then each pose's joint limits; the start is clamped into them, and bounds out
  // of order are a bug of the tables.
  auto bounds = default_bounds(initial);
  if (!bounds) return fail(config_error("calibration bounds", bounds.error()));
  std::vector<double> lower = std::move(bounds->first), upper = std::move(bounds->second);
  // The limits must be appended in the same pose and finger order as the angles in `x`, because
  // the loop below reads all three vectors with one index.
  for (std::size_t k = 0; k < poses.size(); ++k) {
    for (std::size_t f = 0; f < 5; ++f) {
      for (const LimitPair& p : limits[f]) {
        lower.push_back(p.first);
        upper.push_back(p.second);
      }
    }
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The negated comparison also catches a NaN bound, which `lower > upper` would let through.
    if (!(lower[i] <= upper[i])) ovix::base::crash("calibration bounds out of order");
    // With bounds [-0.5, 1.2], a seed of 1.5 starts at 1.2.
    x[i] = std::min(upper[i], std::max(lower[i], x[i]));
  }
  return CalibrationProblem{std::move(*start), std::move(poses), std::move(limits), CostWeights{},
                            std::move(x),      std::move(lower), std::move(upper)};
}

// Runs the stages strictly in sequence and returns at the first failing one, so no partial result
// is handed out.
Result<CalibrationResult, CalibrateError> calibrate(PoseFrames frames, bool is_left,
                                                    std::uint8_t profile,
                                                    const CalibrateOptions& options) {
  using Kind = CalibrateError::Kind;
  auto prepared = prepare_calibration(std::move(frames), is_left, profile, options.lines);
  if (!prepared) return fail(prepared.error());
  // These references, and the callback from `residual_function`, point into `prepared`, so it must
  // stay in place until the function ends.
  const HandModel& initial = prepared->initial;
  const std::vector<CalibrationPose>& poses = prepared->poses;
  const JointLimitTable& limits = prepared->limits;
  const CostWeights& weights = prepared->weights;
  const std::vector<double>& lower = prepared->lower;
  const std::vector<double>& upper = prepared->upper;

  auto solved = solve_calibration_lm(prepared->residual_function(), prepared->x0, lower, upper,
                                     kFixedParams, options.lines);
  if (!solved) return fail(config_error("calibration optimizer", solved.error().full_text()));
  const std::vector<double>& sol = solved->first;
  // The first 61 elements are read as the model below, so a shorter solution must not get that
  // far.
  if (sol.size() < kNumParams) ovix::base::crash("calibration solution shorter than 61");
  // The fitted model and the robot description generated from it.
  const HandModel calibrated = HandModel::from_vec(std::span(sol).first(61), initial);
  auto generated = generate_urdf(HAND_URDF_TEMPLATE, calibrated);
  if (!generated) {
    CalibrateError e;
    e.kind = Kind::UrdfGeneration;
    e.cause = generated.error();
    return fail(e);
  }
  // The poses are evaluated against the description loaded from a temporary file.
  const auto angles = split_pose_angles(sol, 0, poses.size());
  // `file` is needed beyond the evaluation: the report further down reads the description through
  // the same path.
  auto file = TempUrdfFile::write(*generated);
  if (!file) {
    CalibrateError e;
    e.kind = Kind::Io;
    e.stage =
        file.error().stage == TempUrdfFile::Stage::Create ? "tempfile create" : "tempfile write";
    e.cause = file.error().error.message();
    return fail(e);
  }
  // Evaluation comes before any mirroring back. For a left glove the poses and the description are
  // both still in right-hand form here and so agree with each other.
  const std::vector<PoseEvaluation> evals =
      evaluate_poses(file->path(), calibrated, poses, angles, weights, limits);
  CalibrationResult result;
  result.summary = summarize_quality(evals);
  // Both descriptions, the transmitter-rooted one and the wrist-base one, are mirrored back for a
  // left glove.
  auto wrist = reroot_to_wrist_base(*generated);
  // Re-rooting reads the generated text, so it has to happen before that text is moved into the
  // result.
  if (!wrist) {
    CalibrateError e;
    e.kind = Kind::UrdfReroot;
    e.cause = wrist.error().text();
    return fail(e);
  }
  result.urdf_tx_rooted = std::move(*generated);
  result.urdf_xml = std::move(*wrist);
  if (is_left) {
    // Each text is replaced in place; if either fails, the whole calibration fails.
    for (std::string* text : {&result.urdf_tx_rooted, &result.urdf_xml}) {
      auto mirrored = mirror_urdf_y(*text);
      if (!mirrored) {
        CalibrateError e;
        e.kind = Kind::UrdfMirror;
        e.cause = mirrored.error();
        return fail(e);
      }
      *text = std::move(*mirrored);
    }
  }
  // The report is a by-product: writing it never fails the calibration.
  if (auto dir = report_dir()) {
    // Built after the mirroring because the report tells the side from the wrist-base text, while
    // `file` still holds the unmirrored description.
    const BasicReport report =
        build_basic_report(initial, calibrated, poses, angles, weights, limits, result.urdf_xml,
                           file->path(), options.now());
    auto written = write_basic_report(report, *dir);
    if (written) {
      options.lines("[korvel] basic report written: " + *written + "\n");
    } else {
      options.lines("[korvel] basic report write failed: " + written.error() + "\n");
    }
  }
  // The EMF base is the inverse of the transmitter pose; bound hits are looked for among the
  // model parameters 6..60 (`bound_hit`).
  if (calibrated.fingers.size() < 4) ovix::base::crash("calibrated model needs four fingers");
  const auto [base_pos, base_rpy] = inverse_xyz_rpy(calibrated.emf_tx_pos, calibrated.emf_tx_rpy);
  // Position takes slots 0 to 2 and roll, pitch, yaw slots 3 to 5; the sign changes below rely on
  // this layout.
  result.emf_base = {base_pos.x(), base_pos.y(), base_pos.z(),
                     base_rpy.x(), base_rpy.y(), base_rpy.z()};
  // Hits carry the values as fitted, and they are not mirrored for a left glove.
  for (std::size_t i = 6; i < std::min<std::size_t>(61, sol.size()); ++i) {
    if (auto hit = bound_hit(sol, lower, upper, i)) result.bound_hits.push_back(std::move(*hit));
  }
  for (std::size_t f = 0; f < 5; ++f) {
    const Vec3& c = calibrated.finger(f).emf_rx_pos;
    result.coil_offsets[f] = {c.x(), c.y(), c.z()};
  }
  // Mirroring across the y axis negates y, roll and yaw but keeps pitch: (1, 2, 3, 0.1, 0.2, 0.3)
  // becomes (1, -2, 3, -0.1, 0.2, -0.3). Coil offsets are positions only, so just y changes.
  if (is_left) {
    result.emf_base[1] = -result.emf_base[1];
    result.emf_base[3] = -result.emf_base[3];
    result.emf_base[5] = -result.emf_base[5];
    for (auto& c : result.coil_offsets) c[1] = -c[1];
  }
  return result;
}

// The callback captures `this` rather than copying the poses and limits, so the problem must
// outlive it and must not be moved meanwhile. The start vector and the bounds are not part of it;
// `calibrate` passes them to the optimizer separately.
ResidualFunction CalibrationProblem::residual_function() const {
  return [this](std::span<const double> v, ResidualWorkspace& ws) {
    evaluate_residuals(v, initial, poses, weights, limits, ws);
  };
}

}  // namespace ovix::korvel

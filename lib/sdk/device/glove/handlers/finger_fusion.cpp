/*
 * Turns one glove's solved EMF hand pose into fused angles, skeleton and fingertip poses that stay
 * continuous when trust in the EMF comes and goes. `run` is the entry: it builds the filter set on
 * first use, steps each finger's gate and filter, solves once more with filter poses for coasting
 * fingers, then blends the angles, rebuilds the finger chains and publishes. Gates, dwell
 * counters, blends and the previous timestamp carry over between frames, so a result depends on
 * the frames before it; `tear_down` clears them and a later `run` starts afresh. The filters come
 * from `KfRegistry` and are used here only under their own mutex.
 */
#include "sdk/device/glove/handlers/finger_fusion.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include "base/log/log.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "sdk/device/glove/handlers/synthesized.hpp"

namespace ovix::sdk::glove {
namespace {

using algorithms::Mat3;
using algorithms::Vec3;

constexpr double kEnterConfidence = 0.85;
constexpr double kDropRate = 0.15;   // confidence per second
constexpr double kHoldTime = 0.4;    // seconds
constexpr double kStableRate = 0.3;  // confidence per second
// Weight of the old rate average; a new rate enters with 0.01, so at 120 frames per second the
// average follows a change over roughly 100 frames, about 0.8 s.
constexpr double kEma = 0.99;
// A blend after a trust switch counts rotations above half a degree and ends after 30 degrees.
constexpr double kBlendMinRotationRad = std::numbers::pi / 360;
constexpr double kBlendFullRotationRad = std::numbers::pi / 6;
// A filter without a new IMU sample for this long blends over this time instead.
constexpr double kDwellBeforeTimedBlendS = 0.2;
constexpr double kTimedBlendS = 1.0;
constexpr double kDefaultDtS = 1.0 / 120;
constexpr double kMaxFrameGapS = 0.1;  // a longer gap between frames counts as the default step
constexpr double kSecondsPerMicro = 1e-6;
constexpr double kMinSegmentM = 1e-4;  // shorter skeleton segments leave the finger model as it was
// The fusion time's EMA weight per frame and the frames between two health lines.
constexpr double kTimeEmaWeight = 0.02;
constexpr std::uint64_t kHealthLogFrames = 600;

struct StatsRecord {
  std::mutex mutex;
  FusionStats stats;
};
// The mutex guards the stats, which are shared by the fusions of the whole process. Leaving the
// record allocated keeps the mutex usable for a thread that still runs during static destruction.
StatsRecord& stats_record() {
  static auto* record = new StatsRecord();  // never destroyed
  return *record;
}

double wrap(double x) {
  constexpr double pi = std::numbers::pi;
  double r = std::fmod(x + pi, 2 * pi);
  if (r < 0) r += 2 * pi;
  return r - pi;
}

Mat3 rx(double t) { return Eigen::AngleAxisd(t, Vec3::UnitX()).toRotationMatrix(); }
Mat3 ry(double t) { return Eigen::AngleAxisd(t, Vec3::UnitY()).toRotationMatrix(); }
Mat3 rz(double t) { return Eigen::AngleAxisd(t, Vec3::UnitZ()).toRotationMatrix(); }

core::Quaternion<float> quat_of(const Mat3& r) {
  const Eigen::Quaterniond q(r);  // the largest-diagonal method
  return {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
}

Vec3 position_of(const core::Pose& p) { return {p.position[0], p.position[1], p.position[2]}; }
std::array<float, 3> to_position(const Vec3& v) {
  return {float(v.x()), float(v.y()), float(v.z())};
}

// Adds one frame's fusion time (ms) to the process-wide EMA; a debug line every 600 frames.
void record_fusion_time(std::chrono::steady_clock::duration spent) {
  const double elapsed = std::chrono::duration<double, std::milli>(spent).count();
  auto& r = stats_record();
  std::lock_guard lock(r.mutex);
  // The average starts at 0 and so reads low at first: with a steady 1 ms per frame it is 0.02
  // after one frame and about 0.64 after 50.
  r.stats.ema_ms += kTimeEmaWeight * (elapsed - r.stats.ema_ms);
  if (++r.stats.frames % kHealthLogFrames == 0) {
    OVIX_LOG_DEBUG(kHandJointAnglesTarget,
                   "hand_joint_angles fusion health (5 fingers): ema={:.2f}ms/frame (EMF ~130Hz => "
                   "budget 7.7)",
                   r.stats.ema_ms);
  }
}

}  // namespace

// The first call is admitted because `last_` is empty. A refused call leaves `last_` alone, so a
// steady stream still gets one warning through per interval: calls at 0, 4 and 10 s are admitted
// at 0 and 10 s.
bool WarnLimiter::admit() {
  const auto now = clock_();
  if (last_ && now - *last_ < std::chrono::seconds(10)) return false;
  last_ = now;
  return true;
}

// `dt` must be above zero because the rate divides by it; `frame_dt` ensures that. The first
// sample has no predecessor and counts as rate 0.
bool TrustGate::step(double x, double dt) {
  const double rate = has_last ? (x - last) / dt : 0.0;
  rate_ema = (1 - kEma) * rate + kEma * rate_ema;
  last = x;
  has_last = true;
  if (trusted || kHoldTime <= 0) {
    stable_time = 0;
    // Trust ends at once, without a hold time. The rate test can act before the level test: if
    // confidence falls from 1.0 by 0.01 per frame at 120 Hz, the rate is -1.2/s and the average,
    // starting from 0, passes -0.15/s on the 14th frame, at confidence 0.86.
    trusted = x >= kEnterConfidence && rate_ema >= -kDropRate;
  } else {
    // A single frame outside the limits restarts the count, so the 0.4 s must be unbroken, about
    // 48 frames at 120 Hz.
    stable_time =
        x >= kEnterConfidence && std::abs(rate_ema) < kStableRate ? stable_time + dt : 0.0;
    if (stable_time >= kHoldTime) trusted = true;
  }
  return trusted;
}

std::array<double, 5> FingerBlend::step(const std::array<double, 5>& j,
                                        const std::array<double, 5>& coast, bool trusted,
                                        bool available, double c) {
  std::array<double, 5> out{};
  // With no filter output there is nothing to blend with. Dropping the history keeps a later
  // switch from taking offsets against an outdated output.
  if (!available) {
    previous_valid = false;
    hold = false;
    offsets = {};
    previous_trusted = trusted;
    return j;
  }
  const std::array<double, 5>& source = trusted ? j : coast;
  if (previous_valid && trusted != previous_trusted) {
    // The offset is what the new source lacks to reach the last output, so the switch itself
    // causes no jump. With a previous output of 0.5 and a source at 0.3 the offset is 0.2: the
    // output is 0.5 at c = 0, 0.4 at c = 0.5 and 0.3 at c = 1.
    for (std::size_t k = 0; k < 5; ++k) offsets[k] = wrap(previous[k] - source[k]);
    hold = !trusted;
  }
  if (trusted || c >= 0.05) {
    hold = false;
  } else if (hold && previous_valid) {
    // Dividing by 1 - c cancels the factor `d` applied below, so the output stays at its previous
    // value while the source moves. For previous 0.5, source 0.3 and c = 0.04 the offset is
    // 0.2083, and 0.3 + 0.2083 * 0.96 gives 0.5 again. The divisor cannot reach zero, as this
    // branch needs c < 0.05.
    for (std::size_t k = 0; k < 5; ++k) offsets[k] = wrap(previous[k] - source[k]) / (1 - c);
  }
  const double d = 1 - std::clamp(c, 0.0, 1.0);
  // A finished blend forgets its offsets, so they cannot return if c later drops when a new blend
  // starts.
  if (d <= 0) offsets = {};
  for (std::size_t k = 0; k < 5; ++k) out[k] = source[k] + offsets[k] * d;
  previous = out;
  previous_valid = true;
  previous_trusted = trusted;
  return out;
}

FusionStats fusion_stats() {
  auto& r = stats_record();
  std::lock_guard lock(r.mutex);
  return r.stats;
}

FingerFusion::FingerFusion(std::string serial, HandSide side, std::shared_ptr<SdkParamStore> store)
    : serial_(std::move(serial)), side_(side), store_(std::move(store)) {}

// The set is assembled in a local and moved into `set_` last, so an exception on the way leaves
// the fusion inactive and the next `run` tries again.
void FingerFusion::build_set() {
  const auto urdf = hand_model_for_side(*store_, side_);
  Set set;
  const auto read = store_mount_reader(store_, side_);
  for (std::size_t f = 0; f < 5; ++f) {
    set.filters[f] = KfRegistry::global().get_or_create(serial_, side_ == HandSide::Right,
                                                        algorithms::kFingerNames[f], read);
    std::lock_guard lock(set.filters[f]->mutex);
    install_chain(set.filters[f]->kf, algorithms::kFingerNames[f], *urdf);
  }
  set.models[0].thumb = true;
  set_ = std::move(set);
}

void FingerFusion::reinstall(std::string_view urdf) {
  // Without a set there is nothing to update: `build_set` reads the current model from the store
  // when it runs.
  if (!set_) return;
  for (std::size_t f = 0; f < 5; ++f) {
    std::lock_guard lock(set_->filters[f]->mutex);
    install_chain(set_->filters[f]->kf, algorithms::kFingerNames[f], urdf);
  }
}

void FingerFusion::remove_slots() {
  // Only the values this fusion wrote: a newer task of the same glove keeps its own.
  auto& reg = SynthesizedRegistry::global();
  if (slots_.joint_angles) reg.joint_angles.remove_if_same(serial_, slots_.joint_angles);
  if (slots_.skeleton) reg.skeleton.remove_if_same(serial_, slots_.skeleton);
  if (slots_.tip_poses) reg.tip_poses.remove_if_same(serial_, slots_.tip_poses);
  slots_ = {};
}

// Resets the filters while `set_` still refers to them, then drops the set. Clearing the gates
// means that each finger has to earn trust again through the full hold time.
void FingerFusion::tear_down() {
  if (set_) {
    for (const SharedKf& f : set_->filters) {
      std::lock_guard lock(f->mutex);
      f->kf.reset();
    }
  }
  set_.reset();
  remove_slots();
  gates_ = {};
  dwell_ = {};
  previous_t_.reset();
}

void FingerFusion::release() {
  remove_slots();
  // Our own references must go before `release_unheld`, or they would still count as holders.
  // Unlike `tear_down`, this does not reset the filters, since another task may be using them.
  set_.reset();
  KfRegistry::global().release_unheld(serial_);
}

// One finger's state after its filter step.
struct FingerFusion::FingerWork {
  std::optional<std::pair<Mat3, Vec3>> coast;  ///< the filter's pose, while the EMF is not trusted
  std::array<double, 5> solved{};              ///< the solver's angles (rad)
  std::array<double, 5> filtered{};            ///< the filter's angles (rad)
  double blend_progress = 1;                   ///< 0 to 1; 1 when no blend runs
  bool trusted = false;
  bool available = false;  ///< the filter is anchored and has its IMU mount
};

// One finger's fused output: its closed-form chain and its angles.
struct FingerFusion::FingerOutput {
  std::size_t finger = 0;
  std::size_t first = 0;  ///< the finger's first skeleton point
  Vec3 b, p1, p2, p3;     ///< base and joint positions in the wrist frame (m)
  Mat3 r1, r2, r3;        ///< the three segments' rotations
  std::array<double, 5> angles{};
  std::uint8_t state = 0;  ///< 0 EMF trusted, 1 coasting on the filter, 2 no filter output
};

// The result is always positive. Timestamps 1000000 and 1008000 give 0.008 s; a next one at
// 1200000 is 0.192 s later, over the limit, and gives 1/120 s. The previous time is replaced even
// then, so the following frame is measured from the new timestamp.
double FingerFusion::frame_dt(std::uint64_t timestamp_us) {
  const double t = static_cast<double>(timestamp_us) * kSecondsPerMicro;
  double dt = kDefaultDtS;
  if (previous_t_ && t > *previous_t_ && t - *previous_t_ < kMaxFrameGapS) dt = t - *previous_t_;
  previous_t_ = t;
  return dt;
}

FingerFusion::FingerWork FingerFusion::update_finger(std::size_t f, const core::EmfPose& pose,
                                                     const std::array<double, 5>& solved,
                                                     double dt) {
  FingerWork w;
  // Read before the gate steps, so that a change of trust in this very frame can be seen below.
  const bool before = gates_[f].trusted;
  w.trusted = gates_[f].step(pose.confidence, dt);
  w.solved = solved;
  // Held to the end of the method, so the EMF update, the anchoring and the values read back
  // belong to one state of the filter.
  std::lock_guard lock(set_->filters[f]->mutex);
  algorithms::JointKf& kf = set_->filters[f]->kf;
  const auto& q = pose.pose.orientation;
  kf.update_emf({q.x, q.y, q.z, q.w}, pose.confidence);
  kf.trusted = w.trusted;
  // This runs before the `anchor` call below, so the frame that anchors a filter for the first
  // time starts no blend.
  if (w.trusted != before && kf.anchored())
    kf.start_blend(kBlendMinRotationRad, kBlendFullRotationRad);
  // Without fresh IMU samples the blend advances with time instead of with rotation.
  Dwell& d = dwell_[f];
  // An unchanged sample count means no IMU sample arrived since the last frame. At 120 Hz about 24
  // such frames add up to 0.2 s, and from then on each further one advances the blend by time; one
  // new sample sets the sum back to zero.
  if (d.active && d.marker == kf.sample_count()) {
    d.accumulated += std::isnan(dt) ? 0.0 : std::max(dt, 0.0);
  } else {
    d.accumulated = 0;
  }
  d.active = true;
  d.marker = kf.sample_count();
  if (d.accumulated >= kDwellBeforeTimedBlendS) kf.advance_blend(dt, kTimedBlendS);
  // Only trusted angles anchor the filter. Availability and angles are read afterwards, so they
  // already include this frame's anchor.
  if (w.trusted) kf.anchor(w.solved);
  w.available = kf.anchored() && kf.has_mount();
  w.filtered = kf.joint_angles();
  w.blend_progress = kf.blend_active() ? kf.blend_progress() : 1.0;
  if (w.available && !w.trusted) w.coast = kf.coast_pose();
  return w;
}

std::optional<algorithms::HandSolution> FingerFusion::solve_coast(
    const core::EmfPoseArray& frame, const std::array<FingerWork, 5>& work,
    algorithms::HandSolver& solver, WarnLimiter& limiter) {
  // Works on a copy because the caller still publishes with the real frame's confidences. Fingers
  // that do not coast keep their EMF pose in the virtual solve.
  core::EmfPoseArray virtual_frame = frame;
  bool replaced = false;
  for (std::size_t f = 0; f < 5; ++f) {
    if (!work[f].coast) continue;
    core::EmfPose& p = virtual_frame.poses[f];
    p.pose.orientation = quat_of(work[f].coast->first);
    p.pose.position = to_position(work[f].coast->second);
    // The EMF confidence says nothing about the filter's pose that now stands here.
    p.confidence = 1.0f;
    replaced = true;
  }
  if (!replaced) return std::nullopt;
  auto solved = solver.solve(virtual_frame);
  if (solved) return std::move(*solved);
  if (limiter.admit()) {
    OVIX_LOG_WARN(kHandJointAnglesTarget, "hand_joint_angles: coast virtual QP: {}",
                  solved.error());
  }
  return std::nullopt;
}

std::optional<FingerFusion::FingerOutput> FingerFusion::blend_finger(
    std::size_t f, const FingerWork& w, const std::array<double, 5>& coast_source,
    const algorithms::HandSolution& solution) {
  Model& m = set_->models[f];
  // Point 0 belongs to no finger and each finger has four points: the first finger has 1 to 4, the
  // second 5 to 8, the fifth 17 to 20.
  const std::size_t first = 1 + 4 * f;
  if (solution.skeleton.size() >= first + 4) {
    std::array<Vec3, 4> s;
    for (std::size_t k = 0; k < 4; ++k) s[k] = position_of(solution.skeleton[first + k].second);
    const std::array<double, 3> l{(s[1] - s[0]).norm(), (s[2] - s[1]).norm(), (s[3] - s[2]).norm()};
    if (l[0] > kMinSegmentM && l[1] > kMinSegmentM && l[2] > kMinSegmentM) {
      m.base = s[0];
      m.lengths = l;
      m.geometry_valid = true;
    }
  }
  // Stepped before the geometry check, so the blend history stays current even while the finger
  // yields no output.
  const std::array<double, 5> out =
      m.blend.step(w.solved, coast_source, w.trusted, w.available, w.blend_progress);
  if (!m.geometry_valid) return std::nullopt;
  FingerOutput o;
  o.finger = f;
  o.first = first;
  o.b = m.base;
  // The thumb uses all five angles, three at its base and one at each further joint. The other
  // fingers use four, and their fifth is only passed on in `angles`.
  if (m.thumb) {
    o.r1 = rz(out[0]) * rx(out[1]) * ry(out[2]);
    o.r2 = o.r1 * rx(out[3]);
    o.r3 = o.r2 * rx(out[4]);
  } else {
    o.r1 = rx(out[0]) * ry(out[1]);
    o.r2 = o.r1 * rx(out[2]);
    o.r3 = o.r2 * rx(out[3]);
  }
  // At zero angles the finger points along -z: lengths of 0.04, 0.025 and 0.02 m put the tip 0.085
  // m below the base.
  o.p1 = o.b + o.r1 * Vec3(0, 0, -m.lengths[0]);
  o.p2 = o.p1 + o.r2 * Vec3(0, 0, -m.lengths[1]);
  o.p3 = o.p2 + o.r3 * Vec3(0, 0, -m.lengths[2]);
  o.angles = out;
  o.state = std::uint8_t(w.trusted ? 0 : (w.available ? 1 : 2));
  return o;
}

void FingerFusion::publish(const core::EmfPoseArray& frame,
                           const algorithms::HandSolution& solution,
                           const std::vector<FingerOutput>& outputs) {
  const std::string wrist(wrist_frame_of(side_));
  auto pose_confidence = [&](std::size_t f) {
    return f < frame.poses.size() ? frame.poses[f].confidence : 1.0f;
  };

  auto tips = std::make_shared<core::FingertipPoses>();
  tips->header = {frame.header.seq, frame.header.timestamp_us, wrist};
  for (std::size_t f = 0; f < 5; ++f) tips->poses.push_back({solution.tips[f], pose_confidence(f)});
  auto skeleton = std::make_shared<core::HandSkeleton>();
  skeleton->header = tips->header;
  for (std::size_t k = 0; k < solution.skeleton.size(); ++k) {
    // Maps a skeleton point to its finger: points 1 to 4 give 0 and 17 to 20 give 4. Point 0 gets
    // full confidence.
    const float c = k >= 1 && k <= 20 ? pose_confidence((k - 1) / 4) : 1.0f;
    skeleton->joints.push_back({solution.skeleton[k].first, solution.skeleton[k].second, c});
  }
  auto angles = std::make_shared<core::FusedHandJointAngles>();
  angles->header = solution.angles.header;
  for (const auto& finger : solution.angles.fingers)
    angles->fingers.push_back({finger.angles, finger.confidence, 0});
  for (const FingerOutput& o : outputs) {
    const std::size_t f = o.finger;
    tips->poses[f].pose.position = to_position(o.p3);
    tips->poses[f].pose.orientation = quat_of(o.r3);
    const std::array<Vec3, 4> points{o.b, o.p1, o.p2, o.p3};
    // The last point has no segment of its own and repeats the third rotation; the thumb's first
    // point is given the identity.
    const std::array<Mat3, 4> rotations{f == 0 ? Mat3::Identity() : o.r1, o.r2, o.r3, o.r3};
    for (std::size_t k = 0; k < 4 && o.first + k < skeleton->joints.size(); ++k) {
      skeleton->joints[o.first + k].pose.position = to_position(points[k]);
      skeleton->joints[o.first + k].pose.orientation = quat_of(rotations[k]);
    }
    if (f < angles->fingers.size()) {
      angles->fingers[f].angles = o.angles;
      angles->fingers[f].state = o.state;
    }
  }
  auto& reg = SynthesizedRegistry::global();
  // `slots_` keeps the same pointers that go into the registry, because `remove_slots` finds its
  // own entries by comparing them.
  slots_.tip_poses = std::move(tips);
  slots_.skeleton = std::move(skeleton);
  slots_.joint_angles = std::move(angles);
  reg.tip_poses.set(serial_, slots_.tip_poses);
  reg.skeleton.set(serial_, slots_.skeleton);
  reg.joint_angles.set(serial_, slots_.joint_angles);
}

void FingerFusion::run(const core::EmfPoseArray& frame, const algorithms::HandSolution& solution,
                       algorithms::HandSolver& solver, WarnLimiter& limiter) {
  if (!set_) build_set();
  // Taken after `build_set`, so loading the model does not count as fusion time.
  const auto started = std::chrono::steady_clock::now();
  const double dt = frame_dt(frame.header.timestamp_us);
  std::array<FingerWork, 5> work;
  // All fingers are updated before any is blended, because the coast solve needs the filter poses
  // of all five at once.
  for (std::size_t f = 0; f < 5; ++f) {
    work[f] = update_finger(f, frame.poses[f], solution.angles.fingers[f].angles, dt);
  }
  const std::optional<algorithms::HandSolution> coast_solution =
      solve_coast(frame, work, solver, limiter);
  std::vector<FingerOutput> outputs;
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerWork& w = work[f];
    // If the coast solve gave nothing, the filter's own angles stand in. For a trusted finger this
    // value goes unused, as the blend then takes the solved angles.
    const std::array<double, 5>& coast_source =
        w.coast && coast_solution ? coast_solution->angles.fingers[f].angles : w.filtered;
    if (auto out = blend_finger(f, w, coast_source, solution)) outputs.push_back(*out);
  }
  record_fusion_time(std::chrono::steady_clock::now() - started);
  if (!outputs.empty()) publish(frame, solution, outputs);
}

}  // namespace ovix::sdk::glove

#include "sdk/device/glove/handlers/finger_fusion.hpp"

#include <cmath>
#include <mutex>

#include <Eigen/Geometry>

#include "base/log/log.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"
#include "sdk/device/glove/handlers/shared.hpp"
#include "sdk/device/glove/handlers/synthesized.hpp"

namespace ovix::sdk::glove {
namespace {

using algorithms::Mat3;
using algorithms::Vec3;

constexpr double kEnterConfidence = 0.85;
constexpr double kDropRate = 0.15;
constexpr double kHoldTime = 0.4;
constexpr double kStableRate = 0.3;
constexpr double kEma = 0.99;
constexpr double kBlendThreshold = 0.008726646259971648;
constexpr double kBlendTarget = 0.5235987755982988;
constexpr double kDefaultDt = 1.0 / 120;
constexpr double kPi = 3.14159265358979323846;

struct StatsRecord {
  std::mutex mutex;
  FusionStats stats;
};
StatsRecord& stats_record() {
  static auto* record = new StatsRecord();  // never destroyed
  return *record;
}

double wrap(double x) {
  double r = std::fmod(x + kPi, 2 * kPi);
  if (r < 0) r += 2 * kPi;
  return r - kPi;
}

Mat3 rx(double t) { return Eigen::AngleAxisd(t, Vec3::UnitX()).toRotationMatrix(); }
Mat3 ry(double t) { return Eigen::AngleAxisd(t, Vec3::UnitY()).toRotationMatrix(); }
Mat3 rz(double t) { return Eigen::AngleAxisd(t, Vec3::UnitZ()).toRotationMatrix(); }

core::Quaternion<float> quat_of(const Mat3& r) {
  const Eigen::Quaterniond q(r);  // the largest-diagonal method
  return {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
}

Vec3 position_of(const core::Pose& p) { return {p.position[0], p.position[1], p.position[2]}; }
std::array<float, 3> to_position(const Vec3& v) { return {float(v.x()), float(v.y()), float(v.z())}; }

struct Override {
  std::size_t first = 0;
  Vec3 b, p1, p2, p3;
  Mat3 r1, r2, r3;
};

struct Fused {
  std::size_t finger;
  std::array<double, 5> angles;
  std::uint8_t state;
};

}  // namespace

bool WarnLimiter::admit() {
  const auto now = clock_();
  if (last_ && now - *last_ < std::chrono::seconds(10)) return false;
  last_ = now;
  return true;
}

bool TrustGate::step(double x, double dt) {
  const double rate = has_last ? (x - last) / dt : 0.0;
  rate_ema = (1 - kEma) * rate + kEma * rate_ema;
  last = x;
  has_last = true;
  if (trusted || kHoldTime <= 0) {
    stable_time = 0;
    trusted = x >= kEnterConfidence && rate_ema >= -kDropRate;
  } else {
    stable_time = x >= kEnterConfidence && std::abs(rate_ema) < kStableRate ? stable_time + dt : 0.0;
    if (stable_time >= kHoldTime) trusted = true;
  }
  return trusted;
}

std::array<double, 5> FingerBlend::step(const std::array<double, 5>& j, const std::array<double, 5>& coast,
                                        bool trusted, bool available, double c) {
  std::array<double, 5> out{};
  if (!available) {
    previous_valid = false;
    hold = false;
    offsets = {};
    previous_trusted = trusted;
    return j;
  }
  const std::array<double, 5>& source = trusted ? j : coast;
  if (previous_valid && trusted != previous_trusted) {
    for (std::size_t k = 0; k < 5; ++k) offsets[k] = wrap(previous[k] - source[k]);
    hold = !trusted;
  }
  if (trusted || c >= 0.05) {
    hold = false;
  } else if (hold && previous_valid) {
    for (std::size_t k = 0; k < 5; ++k) offsets[k] = wrap(previous[k] - source[k]) / (1 - c);
  }
  const double d = 1 - std::clamp(c, 0.0, 1.0);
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

void FingerFusion::build_set() {
  const auto urdf = hand_model_for_side(*store_, side_);
  Set set;
  const auto read = store_mount_reader(store_, side_);
  for (std::size_t f = 0; f < 5; ++f) {
    set.filters[f] = KfRegistry::global().get_or_create(serial_, side_ == HandSide::Right, algorithms::kFingerNames[f], read);
    std::lock_guard lock(set.filters[f]->mutex);
    install_chain(set.filters[f]->kf, algorithms::kFingerNames[f], *urdf);
  }
  set.models[0].thumb = true;
  set_ = std::move(set);
}

void FingerFusion::reinstall(std::string_view urdf) {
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
  set_.reset();
  KfRegistry::global().release_unheld(serial_);
}

void FingerFusion::run(const core::EmfPoseArray& frame, const algorithms::HandSolution& solution,
                       algorithms::HandSolver& solver, WarnLimiter& limiter) {
  if (!set_) build_set();
  const auto started = std::chrono::steady_clock::now();
  const double t = static_cast<double>(frame.header.timestamp_us) * 1e-6;
  double dt = kDefaultDt;
  if (previous_t_ && t > *previous_t_ && t - *previous_t_ < 0.1) dt = t - *previous_t_;
  previous_t_ = t;

  struct Work {
    std::optional<std::pair<Mat3, Vec3>> coast;
    std::array<double, 5> j{}, o{};
    double c = 1;
    bool trusted = false, available = false;
  };
  std::array<Work, 5> work;
  for (std::size_t f = 0; f < 5; ++f) {
    Work& w = work[f];
    const core::EmfPose& pose = frame.poses[f];
    const bool before = gates_[f].trusted;
    w.trusted = gates_[f].step(pose.confidence, dt);
    w.j = solution.angles.fingers[f].angles;
    std::lock_guard lock(set_->filters[f]->mutex);
    algorithms::JointKf& kf = set_->filters[f]->kf;
    const auto& q = pose.pose.orientation;
    kf.update_emf({q.x, q.y, q.z, q.w}, pose.confidence);
    kf.trusted = w.trusted;
    if (w.trusted != before && kf.anchored()) kf.start_blend(kBlendThreshold, kBlendTarget);
    Dwell& d = dwell_[f];
    if (d.active && d.marker == kf.sample_count()) {
      d.accumulated += std::isnan(dt) ? 0.0 : std::max(dt, 0.0);
    } else {
      d.accumulated = 0;
    }
    d.active = true;
    d.marker = kf.sample_count();
    if (d.accumulated >= 0.2) kf.advance_blend(dt, 1.0);
    if (w.trusted) kf.anchor(w.j);
    w.available = kf.anchored() && kf.has_mount();
    w.o = kf.joint_angles();
    w.c = kf.blend_active() ? kf.blend_progress() : 1.0;
    if (w.available && !w.trusted) w.coast = kf.coast_pose();
  }

  std::optional<algorithms::HandSolution> virtual_solution;
  {
    core::EmfPoseArray virtual_frame = frame;
    bool replaced = false;
    for (std::size_t f = 0; f < 5; ++f) {
      if (!work[f].coast) continue;
      core::EmfPose& p = virtual_frame.poses[f];
      p.pose.orientation = quat_of(work[f].coast->first);
      p.pose.position = to_position(work[f].coast->second);
      p.confidence = 1.0f;
      replaced = true;
    }
    if (replaced) {
      auto solved = solver.solve(virtual_frame);
      if (solved) {
        virtual_solution = std::move(*solved);
      } else if (limiter.admit()) {
        OVIX_LOG_WARN(kHandJointAnglesTarget, "hand_joint_angles: coast virtual QP: {}", solved.error());
      }
    }
  }

  std::vector<Override> overrides;
  std::vector<Fused> fused;
  for (std::size_t f = 0; f < 5; ++f) {
    Work& w = work[f];
    Model& m = set_->models[f];
    const std::array<double, 5> coast_source =
        w.coast && virtual_solution ? virtual_solution->angles.fingers[f].angles : w.o;
    const std::size_t first = 1 + 4 * f;
    if (solution.skeleton.size() >= first + 4) {
      std::array<Vec3, 4> s;
      for (std::size_t k = 0; k < 4; ++k) s[k] = position_of(solution.skeleton[first + k].second);
      const std::array<double, 3> l{(s[1] - s[0]).norm(), (s[2] - s[1]).norm(), (s[3] - s[2]).norm()};
      if (l[0] > 1e-4 && l[1] > 1e-4 && l[2] > 1e-4) {
        m.base = s[0];
        m.lengths = l;
        m.geometry_valid = true;
      }
    }
    const std::array<double, 5> out = m.blend.step(w.j, coast_source, w.trusted, w.available, w.c);
    if (!m.geometry_valid) continue;
    Override o;
    o.first = first;
    o.b = m.base;
    if (m.thumb) {
      o.r1 = rz(out[0]) * rx(out[1]) * ry(out[2]);
      o.r2 = o.r1 * rx(out[3]);
      o.r3 = o.r2 * rx(out[4]);
    } else {
      o.r1 = rx(out[0]) * ry(out[1]);
      o.r2 = o.r1 * rx(out[2]);
      o.r3 = o.r2 * rx(out[3]);
    }
    o.p1 = o.b + o.r1 * Vec3(0, 0, -m.lengths[0]);
    o.p2 = o.p1 + o.r2 * Vec3(0, 0, -m.lengths[1]);
    o.p3 = o.p2 + o.r3 * Vec3(0, 0, -m.lengths[2]);
    overrides.push_back(o);
    fused.push_back({f, out, std::uint8_t(w.trusted ? 0 : (w.available ? 1 : 2))});
  }

  {
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    auto& r = stats_record();
    std::lock_guard lock(r.mutex);
    r.stats.ema_ms += 0.02 * (elapsed - r.stats.ema_ms);
    if (++r.stats.frames % 600 == 0) {
      OVIX_LOG_DEBUG(kHandJointAnglesTarget,
                     "hand_joint_angles fusion health (5 fingers): ema={:.2f}ms/frame (EMF ~130Hz => budget 7.7)",
                     r.stats.ema_ms);
    }
  }
  if (overrides.empty()) return;

  const std::string wrist(wrist_frame_of(side_));
  auto pose_confidence = [&](std::size_t f) { return f < frame.poses.size() ? frame.poses[f].confidence : 1.0f; };

  auto tips = std::make_shared<core::FingertipPoses>();
  tips->header = {frame.header.seq, frame.header.timestamp_us, wrist};
  for (std::size_t f = 0; f < 5; ++f) tips->poses.push_back({solution.tips[f], pose_confidence(f)});
  auto skeleton = std::make_shared<core::HandSkeleton>();
  skeleton->header = tips->header;
  for (std::size_t k = 0; k < solution.skeleton.size(); ++k) {
    const float c = k >= 1 && k <= 20 ? pose_confidence((k - 1) / 4) : 1.0f;
    skeleton->joints.push_back({solution.skeleton[k].first, solution.skeleton[k].second, c});
  }
  for (const Override& o : overrides) {
    const std::size_t f = (o.first - 1) / 4;
    tips->poses[f].pose.position = to_position(o.p3);
    tips->poses[f].pose.orientation = quat_of(o.r3);
    const std::array<Vec3, 4> points{o.b, o.p1, o.p2, o.p3};
    const std::array<Mat3, 4> rotations{f == 0 ? Mat3::Identity() : o.r1, o.r2, o.r3, o.r3};
    for (std::size_t k = 0; k < 4 && o.first + k < skeleton->joints.size(); ++k) {
      skeleton->joints[o.first + k].pose.position = to_position(points[k]);
      skeleton->joints[o.first + k].pose.orientation = quat_of(rotations[k]);
    }
  }
  auto angles = std::make_shared<core::FusedHandJointAngles>();
  angles->header = solution.angles.header;
  for (const auto& finger : solution.angles.fingers) angles->fingers.push_back({finger.angles, finger.confidence, 0});
  for (const Fused& e : fused) {
    if (e.finger >= angles->fingers.size()) continue;
    angles->fingers[e.finger].angles = e.angles;
    angles->fingers[e.finger].state = e.state;
  }
  auto& reg = SynthesizedRegistry::global();
  slots_.tip_poses = std::move(tips);
  slots_.skeleton = std::move(skeleton);
  slots_.joint_angles = std::move(angles);
  reg.tip_poses.set(serial_, slots_.tip_poses);
  reg.skeleton.set(serial_, slots_.skeleton);
  reg.joint_angles.set(serial_, slots_.joint_angles);
}

}  // namespace ovix::sdk::glove

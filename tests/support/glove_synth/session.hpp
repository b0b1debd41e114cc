#pragma once

// Test support: a glove session played from a script (script.hpp): at any time t the raw EMF
// frame of the hand's coils (occluded and noisy as the script says) and the raw reading of each
// IMU (angular velocity and specific force in the IMU's frame, from the motion of its mount on
// the hand, with noise and bias), each with its truth; the truth as JSON lines (ovix-sim's
// --glove-truth file) and read back. Header-only.

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/tactile.hpp"
#include "support/glove_synth/emf_synth.hpp"
#include "support/glove_synth/hand_synth.hpp"
#include "support/glove_synth/script.hpp"

namespace ovix::test::glove_synth {

/// Gravity's pull, m/s²; the world's z axis points up.
inline constexpr double kGravity = 9.80665;

/// What an EMF frame was made of.
struct EmfTruth {
  double t = 0;
  Keyframe hand;                  ///< the hand at t (palm: world ← transmitter)
  std::array<CoilPose, 5> coils;  ///< in the transmitter frame `emf_poses` reports in
  std::array<double, 5> occlusion{};
};

struct EmfSample {
  core::EmfRawData raw;
  EmfTruth truth;
};

/// An IMU's true state at an instant.
struct ImuTruth {
  double t = 0;
  Eigen::Quaterniond orientation;    ///< world ← IMU
  Eigen::Vector3d angular_velocity;  ///< IMU frame, rad/s
  Eigen::Vector3d specific_force;    ///< IMU frame, m/s² (at rest: gravity's reaction, up)
};

struct ImuSample {
  core::ImuData data;
  ImuTruth truth;
};

class GloveSession {
 public:
  /// The side is the script's, else `device_right`.
  GloveSession(GloveScript script, bool device_right, core::EmfCalibrationData calibration,
               std::optional<core::EmfSpatialCalibrationData> spatial = std::nullopt)
      : script_(std::move(script)),
        right_(script_.right.value_or(device_right)),
        hand_(right_, script_.hand_model ? tx_base_urdf_of(right_, *script_.hand_model).value()
                                         : builtin_tx_base_urdf(right_)),
        calibration_(std::move(calibration)),
        spatial_(std::move(spatial)),
        rng_(script_.seed) {}

  bool right() const { return right_; }
  const GloveScript& script() const { return script_; }
  std::array<std::size_t, 5> dof() const {
    std::array<std::size_t, 5> d{};
    for (std::size_t f = 0; f < 5; ++f) d[f] = hand_.finger_dof(f);
    return d;
  }

  /// The frame at `t` seconds from the session's start.
  EmfSample emf(double t, std::uint32_t seq, std::uint64_t timestamp_us) {
    EmfSample out;
    out.truth.t = t;
    out.truth.hand = pose_at(script_, t);
    out.truth.coils = coils_at(out.truth.hand, t);
    out.truth.occlusion = occlusion_at(script_, t);
    std::vector<Eigen::Matrix3d> couplings;
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t f = 0; f < 5; ++f) {
      Eigen::Matrix3d g = dipole_coupling(hand_.to_solver_axes(out.truth.coils[f]));
      if (out.truth.occlusion[f] > 0) g = occluded_coupling(g, out.truth.occlusion[f]);
      if (script_.emf_noise > 0) {
        for (int k = 0; k < 9; ++k) g(k) *= 1.0 + script_.emf_noise * noise(rng_);
      }
      couplings.push_back(g);
    }
    out.raw = raw_frame_of_couplings(couplings, calibration_, spatial_ ? &*spatial_ : nullptr,
                                     {0.25f, -0.5f, 0.75f}, seq, timestamp_us);
    out.raw.header.frame_id = "emf";
    return out;
  }

  /// The coils of the hand `k` (the script's pose at `t`) in the transmitter frame; while the
  /// fingertips are planted each coil keeps its orientation in the world.
  std::array<CoilPose, 5> coils_at(const Keyframe& k, double t) {
    auto coils = hand_.coil_poses(k.fingers);
    const auto planted = planted_at(script_, t);
    if (!planted) return coils;
    const Keyframe start = pose_at(script_, planted->from);
    const auto held = hand_.coil_poses(start.fingers);
    for (std::size_t f = 0; f < coils.size(); ++f) {
      coils[f].orientation = (k.palm.conjugate() * start.palm * held[f].orientation).normalized();
    }
    return coils;
  }

  /// The pose of IMU `part` (kImuParts' order) in the world at `t`.
  std::pair<Eigen::Quaterniond, Eigen::Vector3d> imu_pose(std::size_t part, double t) {
    const Keyframe k = pose_at(script_, t);
    if (part == 0) return {k.palm * script_.mounts[0], k.palm_position};
    const auto coils = coils_at(k, t);
    const CoilPose& c = coils[part - 1];
    return {(k.palm * c.orientation * script_.mounts[part]).normalized(),
            k.palm_position + k.palm * c.position};
  }

  /// The reading of IMU `part` at `t`: rates and acceleration by central differences of its pose.
  ImuSample imu(std::size_t part, double t, std::uint32_t seq, std::uint64_t timestamp_us) {
    constexpr double h = 1e-3;
    const auto before = imu_pose(part, t - h);
    const auto now = imu_pose(part, t);
    const auto after = imu_pose(part, t + h);
    ImuSample out;
    out.truth.t = t;
    out.truth.orientation = now.first;
    const Eigen::AngleAxisd turn(before.first.conjugate() * after.first);
    out.truth.angular_velocity = turn.axis() * (turn.angle() / (2 * h));
    const Eigen::Vector3d accel = (after.second - 2.0 * now.second + before.second) / (h * h);
    out.truth.specific_force = now.first.conjugate() * (accel + Eigen::Vector3d(0, 0, kGravity));
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto& n = script_.imu_noise;
    Eigen::Vector3d gyro = out.truth.angular_velocity + n.gyro_bias;
    Eigen::Vector3d force = out.truth.specific_force + n.accel_bias;
    for (int k = 0; k < 3; ++k) {
      if (n.gyro > 0) gyro[k] += n.gyro * noise(rng_);
      if (n.accel > 0) force[k] += n.accel * noise(rng_);
    }
    auto& d = out.data;
    d.header.seq = seq;
    d.header.timestamp_us = timestamp_us;
    d.header.frame_id = std::string("imu_") + kImuParts[part];
    d.orientation = {0, 0, 0, 1};
    d.angular_velocity = {gyro.x(), gyro.y(), gyro.z()};
    d.linear_acceleration = {force.x(), force.y(), force.z()};
    return out;
  }

 private:
  GloveScript script_;
  bool right_;
  SynthHand hand_;
  core::EmfCalibrationData calibration_;
  std::optional<core::EmfSpatialCalibrationData> spatial_;
  std::mt19937 rng_;
};

/// The glove's tactile zones, palm to pinky, in taxels.
inline constexpr std::array<std::size_t, 6> kZoneSizes{308, 50, 45, 60, 54, 55};

/// Tactile zone frame `seq`: in each zone a contact walks along the taxels, one per 10 frames,
/// its load falling off over about two taxels.
inline core::TactileZones zones_frame(std::uint32_t seq, std::uint64_t timestamp_us) {
  core::TactileZones z;
  z.header = {seq, timestamp_us, "tactile_zones"};
  std::array<std::vector<float>*, 6> zones{&z.palm,   &z.thumb, &z.index,
                                           &z.middle, &z.ring,  &z.pinky};
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const double at = 0.1 * double(seq % (10 * kZoneSizes[i]));
    for (std::size_t k = 0; k < kZoneSizes[i]; ++k) {
      const double d = double(k) - at;
      zones[i]->push_back(static_cast<float>(2.0 + 40.0 * std::exp(-d * d / 8.0)));
    }
  }
  return z;
}

namespace detail {

inline base::json::Value json_numbers(std::initializer_list<double> v) {
  base::json::Array a;
  for (double x : v) a.emplace_back(x);
  return a;
}

inline base::json::Value json_quaternion(const Eigen::Quaterniond& q) {
  return json_numbers({q.x(), q.y(), q.z(), q.w()});
}

inline base::json::Value json_vector(const Eigen::Vector3d& v) {
  return json_numbers({v.x(), v.y(), v.z()});
}

}  // namespace detail

/// The truth line of an EMF frame:
///   {"stream":"emf_raw_data","seq","timestamp_us","t","joint_angles":[[..] x5],
///    "coil_poses":[[x,y,z,qx,qy,qz,qw] x5] (transmitter frame, metres),"occlusion":[x5],
///    "palm":[x,y,z,w] (world ← transmitter),"palm_position":[3]}
inline std::string truth_line(const EmfTruth& truth, std::uint32_t seq,
                              std::uint64_t timestamp_us) {
  namespace json = base::json;
  json::Array angles, coils, occlusion;
  for (std::size_t f = 0; f < 5; ++f) {
    json::Array a;
    for (double v : truth.hand.fingers[f]) a.emplace_back(v);
    angles.emplace_back(std::move(a));
    const auto& c = truth.coils[f];
    coils.push_back(
        detail::json_numbers({c.position.x(), c.position.y(), c.position.z(), c.orientation.x(),
                              c.orientation.y(), c.orientation.z(), c.orientation.w()}));
    occlusion.emplace_back(truth.occlusion[f]);
  }
  json::Object o;
  o.insert("coil_poses", std::move(coils));
  o.insert("joint_angles", std::move(angles));
  o.insert("occlusion", std::move(occlusion));
  o.insert("palm", detail::json_quaternion(truth.hand.palm));
  o.insert("palm_position", detail::json_vector(truth.hand.palm_position));
  o.insert("seq", seq);
  o.insert("stream", "emf_raw_data");
  o.insert("t", truth.t);
  o.insert("timestamp_us", timestamp_us);
  return json::to_compact(json::Value(std::move(o)));
}

/// The truth line of an IMU reading:
///   {"stream":"imu_raw/<part>","seq","timestamp_us","t","orientation":[x,y,z,w] (world ← IMU),
///    "angular_velocity":[3],"specific_force":[3]} (noise-free, IMU frame)
inline std::string truth_line(std::size_t part, const ImuTruth& truth, std::uint32_t seq,
                              std::uint64_t timestamp_us) {
  namespace json = base::json;
  json::Object o;
  o.insert("angular_velocity", detail::json_vector(truth.angular_velocity));
  o.insert("orientation", detail::json_quaternion(truth.orientation));
  o.insert("seq", seq);
  o.insert("specific_force", detail::json_vector(truth.specific_force));
  o.insert("stream", std::string("imu_raw/") + kImuParts[part]);
  o.insert("t", truth.t);
  o.insert("timestamp_us", timestamp_us);
  return json::to_compact(json::Value(std::move(o)));
}

/// The lines of a truth file of `stream` ("emf_raw_data", "imu_raw/palm", ...), in file order;
/// lines that do not parse (a line being written) are passed over.
inline std::vector<base::json::Value> read_truth(const std::string& path, std::string_view stream) {
  std::vector<base::json::Value> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) continue;
    const auto* s = v->find("stream");
    if (s && s->is_string() && s->as_string() == stream) out.push_back(std::move(*v));
  }
  return out;
}

/// The numbers of a JSON array (empty for anything else).
inline std::vector<double> truth_numbers(const base::json::Value* v) {
  std::vector<double> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_number()) out.push_back(e.as_number().as_f64());
  }
  return out;
}

}  // namespace ovix::test::glove_synth

#pragma once

// Test support: a scripted glove session. Keyframes of the hand (joint angles of each finger in
// the side's hand model, the transmitter's orientation and position in a world frame whose z
// axis points up), eased between keyframes; the IMU mounts; noise; coil occlusions. Sessions
// come from a JSON script (ovix-sim's --glove-script) or are built in code (calibration
// protocols: any function that returns a `GloveScript`). Header-only.

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"
#include "support/glove_synth/hand_synth.hpp"

namespace ovix::test::glove_synth {

/// The glove's IMUs in stream order: the palm, then the fingers thumb to pinky.
inline constexpr std::array<const char*, 6> kImuParts{"palm",   "thumb", "index",
                                                      "middle", "ring",  "pinky"};
inline constexpr std::array<const char*, 5> kFingerNames{"thumb", "index", "middle", "ring",
                                                         "pinky"};

/// The hand at one instant of a script.
struct Keyframe {
  double t = 0;  ///< seconds from the session's start
  FingerAngles fingers;
  /// world ← transmitter.
  Eigen::Quaterniond palm = Eigen::Quaterniond::Identity();
  Eigen::Vector3d palm_position = Eigen::Vector3d::Zero();
};

/// A coil (finger 0..4) occluded over [from, to) seconds: its coupling's smallest singular
/// value scaled by 1 - level, which lowers the solver's confidence (level 1: confidence 0).
struct Occlusion {
  std::size_t finger = 0;
  double from = 0;
  double to = 0;
  double level = 1;
};

/// The fingertips planted over [from, to) seconds: each receiver coil keeps the orientation in
/// the world that it had at `from` while the transmitter (the back of the hand) turns; the coils'
/// positions stay where the hand model puts them (the coupling then still reads as a hand in
/// front of the transmitter).
struct Planted {
  double from = 0;
  double to = 0;
};

struct ImuNoise {
  double gyro = 0;   ///< white noise, rad/s (standard deviation per sample)
  double accel = 0;  ///< white noise, m/s²
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel_bias = Eigen::Vector3d::Zero();
};

struct GloveScript {
  std::optional<bool> right;        ///< the side; none: the device's own
  bool loop = false;                ///< start again after the last keyframe (else hold it)
  std::vector<Keyframe> keyframes;  ///< at least one, in increasing time
  /// How each IMU sits: palm = transmitter ← IMU, fingers = receiver coil ← IMU (kImuParts' order).
  std::array<Eigen::Quaterniond, 6> mounts{
      Eigen::Quaterniond::Identity(), Eigen::Quaterniond::Identity(),
      Eigen::Quaterniond::Identity(), Eigen::Quaterniond::Identity(),
      Eigen::Quaterniond::Identity(), Eigen::Quaterniond::Identity()};
  ImuNoise imu_noise;
  double emf_noise = 0;  ///< relative white noise on every coupling value
  std::uint32_t seed = 1;
  std::vector<Occlusion> occlusions;
  std::vector<Planted> planted;
  /// The hand the glove is worn on, as the 61 values of a right hand model (mm, rad; see
  /// `korvel::HandModel::to_vec`); none: the built-in model of the side.
  std::optional<std::vector<double>> hand_model;

  double duration() const { return keyframes.empty() ? 0 : keyframes.back().t; }
};

/// The relaxed hand waving slowly (the simulated glove's session without a script): the
/// relaxed angles at the wave's rest, top and bottom, two seconds apart, looping.
inline GloveScript relaxed_wave_script(bool right) {
  GloveScript s;
  s.loop = true;
  // relaxed_angles' wave is 0.1·sin(0.02·seq): seq 0, 78.5, 235.6 are its rest, top and bottom.
  const std::array<std::uint32_t, 5> seqs{0, 79, 0, 236, 0};
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    Keyframe k;
    k.t = 2.0 * double(i);
    k.fingers = relaxed_angles(seqs[i], right);
    s.keyframes.push_back(k);
  }
  return s;
}

/// The eased blend of `a` and `b` at u in [0, 1] (zero velocity at both keyframes).
inline Keyframe blend(const Keyframe& a, const Keyframe& b, double u) {
  const double s = u * u * (3.0 - 2.0 * u);
  Keyframe k;
  k.t = a.t + (b.t - a.t) * u;
  for (std::size_t f = 0; f < 5; ++f) {
    k.fingers[f].resize(a.fingers[f].size());
    for (std::size_t j = 0; j < a.fingers[f].size(); ++j) {
      k.fingers[f][j] = a.fingers[f][j] + (b.fingers[f][j] - a.fingers[f][j]) * s;
    }
  }
  k.palm = a.palm.slerp(s, b.palm);
  k.palm_position = a.palm_position + (b.palm_position - a.palm_position) * s;
  return k;
}

/// The hand at `t` seconds from the session's start.
inline Keyframe pose_at(const GloveScript& script, double t) {
  const auto& k = script.keyframes;
  if (script.loop && script.duration() > 0) {
    t = std::fmod(std::max(t, 0.0), script.duration());
  }
  if (t <= k.front().t) return k.front();
  for (std::size_t i = 1; i < k.size(); ++i) {
    if (t < k[i].t) return blend(k[i - 1], k[i], (t - k[i - 1].t) / (k[i].t - k[i - 1].t));
  }
  return k.back();
}

/// The occlusion level of each coil at `t` (the strongest of the occlusions covering it).
inline std::array<double, 5> occlusion_at(const GloveScript& script, double t) {
  if (script.loop && script.duration() > 0) t = std::fmod(std::max(t, 0.0), script.duration());
  std::array<double, 5> levels{};
  for (const auto& o : script.occlusions) {
    if (t >= o.from && t < o.to) levels[o.finger] = std::max(levels[o.finger], o.level);
  }
  return levels;
}

/// The planted interval covering `t` (looped as the keyframes are), if any.
inline std::optional<Planted> planted_at(const GloveScript& script, double t) {
  if (script.loop && script.duration() > 0) t = std::fmod(std::max(t, 0.0), script.duration());
  for (const auto& p : script.planted) {
    if (t >= p.from && t < p.to) return p;
  }
  return std::nullopt;
}

/// Checks a script against the hand model's joint counts (`dof` per finger).
inline Result<void, std::string> check_script(const GloveScript& s,
                                              const std::array<std::size_t, 5>& dof) {
  if (s.keyframes.empty()) return fail(std::string("a glove script needs at least one keyframe"));
  for (std::size_t i = 0; i < s.keyframes.size(); ++i) {
    const auto& k = s.keyframes[i];
    if (!std::isfinite(k.t) || (i > 0 && !(k.t > s.keyframes[i - 1].t))) {
      return fail(fmt::format("keyframe {}: times must be finite and increase", i));
    }
    for (std::size_t f = 0; f < 5; ++f) {
      if (k.fingers[f].size() != dof[f]) {
        return fail(fmt::format("keyframe {}: {} has {} angles, the hand model {}", i,
                                kFingerNames[f], k.fingers[f].size(), dof[f]));
      }
      for (double v : k.fingers[f]) {
        if (!std::isfinite(v))
          return fail(fmt::format("keyframe {}: {} angle is not finite", i, kFingerNames[f]));
      }
    }
  }
  return {};
}

namespace detail {

inline Result<std::vector<double>, std::string> numbers(
    const base::json::Value* v, std::string_view what,
    std::optional<std::size_t> count = std::nullopt) {
  if (v == nullptr || !v->is_array())
    return fail(fmt::format("{}: expected an array of numbers", what));
  std::vector<double> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_number()) return fail(fmt::format("{}: expected an array of numbers", what));
    out.push_back(e.as_number().as_f64());
    if (!std::isfinite(out.back())) return fail(fmt::format("{}: a number is not finite", what));
  }
  if (count && out.size() != *count)
    return fail(fmt::format("{}: expected {} numbers", what, *count));
  return out;
}

inline Result<double, std::string> number(const base::json::Value& v, std::string_view what) {
  if (!v.is_number() || !std::isfinite(v.as_number().as_f64())) {
    return fail(fmt::format("{}: expected a finite number", what));
  }
  return v.as_number().as_f64();
}

inline Result<Eigen::Vector3d, std::string> vector3(const base::json::Value* v,
                                                    std::string_view what) {
  auto n = numbers(v, what, 3);
  if (!n) return fail(n.error());
  return Eigen::Vector3d((*n)[0], (*n)[1], (*n)[2]);
}

/// A rotation as "[x, y, z, w]" (normalised) or "rpy_deg": [roll, pitch, yaw] about the fixed
/// x, y, z axes.
inline Result<Eigen::Quaterniond, std::string> rotation(const base::json::Value& v,
                                                        std::string_view what) {
  if (v.is_object()) {
    auto rpy = vector3(v.find("rpy_deg"), fmt::format("{}.rpy_deg", what));
    if (!rpy) return fail(rpy.error());
    const Eigen::Vector3d r = *rpy * (std::numbers::pi / 180.0);
    return Eigen::Quaterniond(Eigen::AngleAxisd(r.z(), Eigen::Vector3d::UnitZ()) *
                              Eigen::AngleAxisd(r.y(), Eigen::Vector3d::UnitY()) *
                              Eigen::AngleAxisd(r.x(), Eigen::Vector3d::UnitX()));
  }
  auto q = numbers(&v, what, 4);
  if (!q) return fail(q.error());
  Eigen::Quaterniond out((*q)[3], (*q)[0], (*q)[1], (*q)[2]);
  if (out.norm() < 1e-9) return fail(fmt::format("{}: a zero quaternion", what));
  return out.normalized();
}

inline std::optional<std::size_t> finger_index(std::string_view name) {
  for (std::size_t f = 0; f < 5; ++f) {
    if (name == kFingerNames[f]) return f;
  }
  return std::nullopt;
}

/// "imu_noise": the IMUs' noise and biases.
inline Result<void, std::string> read_imu_noise(const base::json::Value& v, GloveScript& s) {
  if (!v.is_object()) return fail(std::string("glove script: imu_noise: expected an object"));
  for (const auto& [k, e] : v.as_object()) {
    const std::string what = "glove script: imu_noise." + k;
    if (k == "gyro" || k == "accel") {
      auto n = detail::number(e, what);
      if (!n) return fail(n.error());
      (k == "gyro" ? s.imu_noise.gyro : s.imu_noise.accel) = *n;
    } else if (k == "gyro_bias" || k == "accel_bias") {
      auto b = detail::vector3(&e, what);
      if (!b) return fail(b.error());
      (k == "gyro_bias" ? s.imu_noise.gyro_bias : s.imu_noise.accel_bias) = *b;
    } else {
      return fail(what + ": unknown key");
    }
  }
  return {};
}

/// "mounts": the IMUs' rotations on their parts.
inline Result<void, std::string> read_mounts(const base::json::Value& v, GloveScript& s) {
  if (!v.is_object()) return fail(std::string("glove script: mounts: expected an object"));
  for (const auto& [k, e] : v.as_object()) {
    const auto part =
        std::find_if(kImuParts.begin(), kImuParts.end(), [&](const char* p) { return k == p; });
    if (part == kImuParts.end()) return fail("glove script: mounts." + k + ": unknown IMU");
    auto q = detail::rotation(e, "glove script: mounts." + k);
    if (!q) return fail(q.error());
    s.mounts[static_cast<std::size_t>(part - kImuParts.begin())] = *q;
  }
  return {};
}

/// "keyframes": each keyframe's missing fingers, palm and position are the previous one's.
inline Result<void, std::string> read_keyframes(const base::json::Value& v,
                                                const std::array<std::size_t, 5>& dof,
                                                GloveScript& s) {
  if (!v.is_array()) return fail(std::string("glove script: keyframes: expected an array"));
  Keyframe previous;
  for (std::size_t f = 0; f < 5; ++f) previous.fingers[f].assign(dof[f], 0.0);
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    const auto& e = v.as_array()[i];
    const std::string what = fmt::format("glove script: keyframe {}", i);
    if (!e.is_object()) return fail(what + ": expected an object");
    Keyframe k = previous;
    const base::json::Value* t = e.find("t");
    if (t == nullptr) return fail(what + ": no \"t\"");
    for (const auto& [kk, ev] : e.as_object()) {
      if (kk == "t") {
        auto n = detail::number(ev, what + ".t");
        if (!n) return fail(n.error());
        k.t = *n;
      } else if (kk == "fingers") {
        if (!ev.is_object()) return fail(what + ".fingers: expected an object");
        for (const auto& [name, angles] : ev.as_object()) {
          auto f = detail::finger_index(name);
          if (!f) return fail(what + ".fingers." + name + ": unknown finger");
          auto a = detail::numbers(&angles, what + ".fingers." + name);
          if (!a) return fail(a.error());
          k.fingers[*f] = std::move(*a);
        }
      } else if (kk == "palm") {
        auto q = detail::rotation(ev, what + ".palm");
        if (!q) return fail(q.error());
        k.palm = *q;
      } else if (kk == "palm_position") {
        auto p = detail::vector3(&ev, what + ".palm_position");
        if (!p) return fail(p.error());
        k.palm_position = *p;
      } else {
        return fail(what + "." + kk + ": unknown key");
      }
    }
    s.keyframes.push_back(k);
    previous = k;
  }
  return {};
}

/// "planted": the windows in which the fingertips are held still in the world.
inline Result<void, std::string> read_planted(const base::json::Value& v, GloveScript& s) {
  if (!v.is_array()) return fail(std::string("glove script: planted: expected an array"));
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    const auto& e = v.as_array()[i];
    const std::string what = fmt::format("glove script: planted {}", i);
    if (!e.is_object()) return fail(what + ": expected an object");
    Planted p;
    for (const std::string_view kk : {"from", "to"}) {
      const base::json::Value* ev = e.find(kk);
      if (ev == nullptr) return fail(fmt::format("{}: no \"{}\"", what, kk));
      auto n = detail::number(*ev, fmt::format("{}.{}", what, kk));
      if (!n) return fail(n.error());
      (kk == "from" ? p.from : p.to) = *n;
    }
    if (e.as_object().size() != 2) return fail(what + ": expected only \"from\" and \"to\"");
    if (!(p.to > p.from)) return fail(what + ": \"to\" must be after \"from\"");
    s.planted.push_back(p);
  }
  return {};
}

/// "occlusions": a finger's occlusion level over a window.
inline Result<void, std::string> read_occlusions(const base::json::Value& v, GloveScript& s) {
  if (!v.is_array()) return fail(std::string("glove script: occlusions: expected an array"));
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    const auto& e = v.as_array()[i];
    const std::string what = fmt::format("glove script: occlusion {}", i);
    if (!e.is_object()) return fail(what + ": expected an object");
    Occlusion o;
    const base::json::Value* finger = e.find("finger");
    auto f =
        finger && finger->is_string() ? detail::finger_index(finger->as_string()) : std::nullopt;
    if (!f) return fail(what + ": finger: expected a finger name");
    o.finger = *f;
    for (const auto& [kk, ev] : e.as_object()) {
      if (kk == "finger") continue;
      if (kk != "from" && kk != "to" && kk != "level")
        return fail(what + "." + kk + ": unknown key");
      auto n = detail::number(ev, what + "." + kk);
      if (!n) return fail(n.error());
      (kk == "from" ? o.from : kk == "to" ? o.to : o.level) = *n;
    }
    if (!(o.level >= 0 && o.level <= 1)) return fail(what + ": level: expected 0 to 1");
    s.occlusions.push_back(o);
  }
  return {};
}

}  // namespace detail

/// Reads a JSON glove script:
///   {"side": "left"|"right", "loop": bool, "seed": n, "emf_noise": relative,
///    "imu_noise": {"gyro": rad/s, "accel": m/s², "gyro_bias": [3], "accel_bias": [3]},
///    "mounts": {"palm"|"thumb"|...: [x, y, z, w] or {"rpy_deg": [3]}},
///    "keyframes": [{"t": s, "fingers": {"thumb": [angles], ...}, "palm": rotation,
///                   "palm_position": [3]}],
///    "occlusions": [{"finger": name, "from": s, "to": s, "level": 0..1}],
///    "planted": [{"from": s, "to": s}] (fingertips held still in the world),
///    "hand_model": [61 numbers] (a right hand's model values; the left hand is its mirror)}
/// A keyframe's missing fingers, palm and position are the previous keyframe's (the first
/// one's: zero angles of `dof`, identity, origin). Every key is optional but "keyframes".
inline Result<GloveScript, std::string> parse_glove_script(std::string_view text,
                                                           const std::array<std::size_t, 5>& dof) {
  namespace json = base::json;
  auto doc = json::parse(text);
  if (!doc) return fail("glove script: " + doc.error().text());
  if (!doc->is_object()) return fail(std::string("glove script: expected an object"));
  GloveScript s;
  for (const auto& [key, v] : doc->as_object()) {
    if (key == "side") {
      if (!v.is_string() || (v.as_string() != "left" && v.as_string() != "right")) {
        return fail(std::string("glove script: side: expected \"left\" or \"right\""));
      }
      s.right = v.as_string() == "right";
    } else if (key == "loop") {
      if (!v.is_bool()) return fail(std::string("glove script: loop: expected true or false"));
      s.loop = v.as_bool();
    } else if (key == "seed") {
      auto n = v.is_number() ? v.as_number().as_u64() : std::nullopt;
      if (!n || *n > UINT32_MAX)
        return fail(std::string("glove script: seed: expected an integer"));
      s.seed = static_cast<std::uint32_t>(*n);
    } else if (key == "emf_noise") {
      auto n = detail::number(v, "glove script: emf_noise");
      if (!n) return fail(n.error());
      s.emf_noise = *n;
    } else if (key == "imu_noise") {
      if (auto read = detail::read_imu_noise(v, s); !read) return fail(read.error());
    } else if (key == "mounts") {
      if (auto read = detail::read_mounts(v, s); !read) return fail(read.error());
    } else if (key == "keyframes") {
      if (auto read = detail::read_keyframes(v, dof, s); !read) return fail(read.error());
    } else if (key == "hand_model") {
      auto n = detail::numbers(&v, "glove script: hand_model", 61);
      if (!n) return fail(n.error());
      if (auto urdf = tx_base_urdf_of(true, *n); !urdf)
        return fail("glove script: hand_model: " + urdf.error());
      s.hand_model = std::move(*n);
    } else if (key == "planted") {
      if (auto read = detail::read_planted(v, s); !read) return fail(read.error());
    } else if (key == "occlusions") {
      if (auto read = detail::read_occlusions(v, s); !read) return fail(read.error());
    } else {
      return fail("glove script: " + key + ": unknown key");
    }
  }
  auto checked = check_script(s, dof);
  if (!checked) return fail("glove script: " + checked.error());
  return s;
}

/// The script as the JSON text of ovix-sim's --glove-script (every member written; the hand
/// model when the script has one).
inline std::string glove_script_json(const GloveScript& s) {
  namespace json = base::json;
  const auto numbers = [](auto begin, auto end) {
    json::Array a;
    for (auto it = begin; it != end; ++it) a.emplace_back(double(*it));
    return json::Value(std::move(a));
  };
  const auto quaternion = [](const Eigen::Quaterniond& q) {
    json::Array a;
    for (double v : {q.x(), q.y(), q.z(), q.w()}) a.emplace_back(v);
    return json::Value(std::move(a));
  };
  json::Object o;
  if (s.right) o.insert("side", *s.right ? "right" : "left");
  o.insert("loop", s.loop);
  o.insert("seed", std::uint64_t{s.seed});
  o.insert("emf_noise", s.emf_noise);
  json::Object imu;
  imu.insert("gyro", s.imu_noise.gyro);
  imu.insert("accel", s.imu_noise.accel);
  imu.insert("gyro_bias", numbers(s.imu_noise.gyro_bias.data(), s.imu_noise.gyro_bias.data() + 3));
  imu.insert("accel_bias",
             numbers(s.imu_noise.accel_bias.data(), s.imu_noise.accel_bias.data() + 3));
  o.insert("imu_noise", std::move(imu));
  json::Object mounts;
  for (std::size_t p = 0; p < kImuParts.size(); ++p)
    mounts.insert(kImuParts[p], quaternion(s.mounts[p]));
  o.insert("mounts", std::move(mounts));
  json::Array keyframes;
  for (const Keyframe& k : s.keyframes) {
    json::Object e;
    e.insert("t", k.t);
    json::Object fingers;
    for (std::size_t f = 0; f < 5; ++f) {
      fingers.insert(kFingerNames[f], numbers(k.fingers[f].begin(), k.fingers[f].end()));
    }
    e.insert("fingers", std::move(fingers));
    e.insert("palm", quaternion(k.palm));
    e.insert("palm_position", numbers(k.palm_position.data(), k.palm_position.data() + 3));
    keyframes.emplace_back(std::move(e));
  }
  o.insert("keyframes", std::move(keyframes));
  json::Array occlusions;
  for (const Occlusion& c : s.occlusions) {
    json::Object e;
    e.insert("finger", kFingerNames[c.finger]);
    e.insert("from", c.from);
    e.insert("to", c.to);
    e.insert("level", c.level);
    occlusions.emplace_back(std::move(e));
  }
  o.insert("occlusions", std::move(occlusions));
  json::Array planted;
  for (const Planted& p : s.planted) {
    json::Object e;
    e.insert("from", p.from);
    e.insert("to", p.to);
    planted.emplace_back(std::move(e));
  }
  o.insert("planted", std::move(planted));
  if (s.hand_model) o.insert("hand_model", numbers(s.hand_model->begin(), s.hand_model->end()));
  return json::to_compact(json::Value(std::move(o)));
}

}  // namespace ovix::test::glove_synth

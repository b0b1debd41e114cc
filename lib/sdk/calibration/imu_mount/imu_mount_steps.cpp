/*
 * Supports a step-by-step calibration run, from reading its parameters to storing its results.
 * Text parameters become checked indices and numbers, and each step then gets a name that feeds
 * its progress events. While data arrives, IMU samples drive a rest timer and EMF frames are
 * sorted into one stream per finger. A separate check turns a mean acceleration and one EMF
 * orientation into a palm angle, using a reference built beforehand from the hand model. The
 * functions keep no state of their own: the rest detector and the streams belong to the caller,
 * who passes them in again for each sample or frame.
 */
#include "sdk/calibration/imu_mount/imu_mount_steps.hpp"

#include <fmt/format.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>

#include "base/crash.hpp"
#include "base/text/debug_text.hpp"
#include "base/text/trim.hpp"
#include "sdk/algorithms/joint_kf/finger_chain.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::glove {
namespace {

constexpr double kMaxStepTimeoutS = 3600;
constexpr double kRestWindowS = 0.25;
constexpr double kRestGyroNorm = 0.2;  // rad/s
// A float, like the confidence it is compared with, so a stored 0.85f passes.
constexpr float kCleanConfidence = 0.85f;

using algorithms::kFingerNames;

std::string finger_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < std::size(kFingerNames); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quoted(kFingerNames[i]);
  }
  return out + "]";
}

}  // namespace

Result<std::vector<std::size_t>, std::string> parse_fingers(std::string_view text) {
  std::vector<std::size_t> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, the count is npos and the piece is all the remaining text. For example, "
    // thumb,,thumb" yields just index 0, and empty text succeeds with an empty list.
    const std::string_view piece = base::trim_ascii_whitespace(text.substr(0, comma));
    if (!piece.empty()) {
      const auto* found = std::find(std::begin(kFingerNames), std::end(kFingerNames), piece);
      if (found == std::end(kFingerNames)) {
        return fail(fmt::format("unknown finger '{}' (expected one of {})", piece, finger_list()));
      }
      const auto index = static_cast<std::size_t>(found - std::begin(kFingerNames));
      if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

Result<double, std::string> check_step_timeout(double seconds) {
  // NaN makes both range comparisons false, so only the finite test catches it.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMaxStepTimeoutS) {
    return fail(fmt::format("step_timeout_s must be in (0, {}]", kMaxStepTimeoutS));
  }
  return seconds;
}

std::string_view step_name(const ImuMountStep& step) {
  switch (step.kind) {
    case ImuMountStep::Kind::Palm:
      return "palm";
    case ImuMountStep::Kind::ThumbPinch:
      return "thumb_pinch";
    case ImuMountStep::Kind::Finger:
      break;
  }
  // Only finger steps get here, so the index is checked before it reads the name table.
  if (step.finger >= std::size(kFingerNames))
    base::crash("imu_mount step: finger index out of range");
  return kFingerNames[step.finger];
}

std::string imu_mount_step_label(std::string_view name) {
  if (name == "palm") return "imu_mount.palm.b_palm_planted";
  if (name == "thumb_pinch") return "imu_mount.thumb.r_dh_imu (pinch)";
  // Doubled braces print as single ones: "middle" gives imu_mount.middle.{r_dh_imu,r_rx_imu}.
  return fmt::format("imu_mount.{}.{{r_dh_imu,r_rx_imu}}", name);
}

FeedbackEvent progress_event(std::string_view state, std::uint32_t step_index,
                             std::uint32_t step_total, const ImuMountStep& step) {
  FeedbackEvent event("calibrate_imu_mount");
  event.with_u32("step_index", step_index)
      .with_u32("step_total", step_total)
      .with_string("step_name", step_name(step))
      .with_string("state", state);
  return event;
}

double rest_update(RestDetector& d, double t, double gyro_norm) {
  if (!std::isfinite(t) || !std::isfinite(gyro_norm)) {
    // A skipped sample leaves the detector unchanged and reports the rest reached at the last
    // accepted sample.
    return d.at_rest && !d.window.empty() ? d.window.back().first - d.rest_start : 0;
  }
  if (!d.window.empty() && t < d.window.back().first) d = RestDetector{};
  // Added before old samples are dropped, so the window is never empty when front() is read or the
  // mean is divided.
  d.window.emplace_back(t, gyro_norm);
  while (t - d.window.front().first > kRestWindowS) d.window.pop_front();
  double sum = 0;
  for (const auto& [time, norm] : d.window) sum += norm;
  // Rest counts from the sample that brings the mean under the limit, not from the window's start.
  // Norms 0.5, 0.1 and 0 at 10.0, 10.1 and 10.3 s: the second mean is 0.3, so moving; at 10.3 the
  // first sample drops out, the mean is 0.05 and rest starts there with 0. A quiet sample at 10.5
  // then returns about 0.2.
  if (sum / static_cast<double>(d.window.size()) >= kRestGyroNorm) {
    d.at_rest = false;
    return 0;
  }
  if (d.at_rest) return t - d.rest_start;
  d.at_rest = true;
  d.rest_start = t;
  return 0;
}

const core::EmfPoseArray* find_clean_emf_frame(std::span<const core::EmfPoseArray> frames,
                                               std::size_t finger) {
  // Walks from the back, so frames must be in time order. The returned pointer refers to the
  // caller's storage.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (finger < it->poses.size() && it->poses[finger].confidence >= kCleanConfidence) {
      return &*it;
    }
  }
  return nullptr;
}

double palm_down_angle(const PalmDownReference& reference, const Eigen::Vector3d& mean_accel,
                       const core::Quaternion<float>& q) {
  // Eigen's constructor takes w first, unlike the x, y, z, w order of the EMF streams.
  const Eigen::Quaterniond emf(q.w, q.x, q.y, q.z);
  const double q_norm = emf.norm();
  const double accel_norm = mean_accel.norm();
  if (!std::isfinite(q_norm) || q_norm == 0 || !std::isfinite(accel_norm) || accel_norm == 0) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const Eigen::Matrix3d rotation = emf.normalized().toRotationMatrix();
  // Read right to left: IMU to EMF sensor, to transmitter, to chain base. Normalising makes the
  // acceleration's unit irrelevant.
  const Eigen::Vector3d v = (reference.b * rotation * reference.r_rx * mean_accel).normalized();
  // The angle is 0 when v points opposite to a and 180 when they agree. Rounding can push the
  // product just past 1, where acos would return NaN, hence the clamp.
  return std::acos(std::clamp(-reference.a.dot(v), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

Result<PalmDownReference, std::string> palm_down_reference(std::string_view urdf_text,
                                                           HandSide side,
                                                           const Eigen::Matrix3d& r_rx) {
  auto chain = algorithms::FingerChain::from_urdf(urdf_text, "middle");
  if (!chain) return fail(std::move(chain.error()));
  if (!chain->tx) return fail(std::string("hand model has no emf_tx_base_fixed joint"));
  const std::vector<double> zeros(chain->movable_count, 0.0);
  const auto [tip, jacobian] = algorithms::tip_and_jacobian(*chain, zeros);
  // Column 0 is the fingertip's velocity per unit rate of the first joint. On a left hand, (0, 0,
  // -0.08) flips to (0, 0, 0.08) and normalises to (0, 0, 1).
  const Eigen::Vector3d first = jacobian.col(0) * (side == HandSide::Right ? 1.0 : -1.0);
  const double length = first.norm();
  if (!std::isfinite(length) || length < 1e-12) {
    return fail(std::string("hand model: the middle fingertip does not move with its first joint"));
  }
  PalmDownReference out;
  out.b = chain->tx->rotation;
  out.a = first / length;
  out.r_rx = r_rx;
  return out;
}

void collect_emf_frame(std::optional<EmfStreams>& streams, const core::EmfPoseArray& frame) {
  // Streams exist after any frame, even one without usable poses, so their presence does not mean
  // they hold samples.
  if (!streams) streams.emplace();
  const double t = static_cast<double>(frame.header.timestamp_us) * 1e-6;
  const std::size_t n = std::min(frame.poses.size(), streams->size());
  for (std::size_t k = 0; k < n; ++k) {
    const core::EmfPose& pose = frame.poses[k];
    const auto& q = pose.pose.orientation;
    const std::array<double, 4> orientation{q.x, q.y, q.z, q.w};
    const auto finite = [](double v) { return std::isfinite(v); };
    if (!std::all_of(orientation.begin(), orientation.end(), finite) ||
        !std::isfinite(pose.confidence)) {
      // Skipping one pose lets the streams differ in length, so match samples across fingers by
      // time, not by index.
      continue;
    }
    (*streams)[k].push_back({orientation, t, static_cast<double>(pose.confidence)});
  }
}

toml::array rotation_to_param(const Eigen::Matrix3d& rotation) {
  toml::array out;
  for (Eigen::Index r = 0; r < 3; ++r) {
    // Written element by element because Eigen stores matrices by column by default; copying the
    // raw data would store the transpose.
    for (Eigen::Index c = 0; c < 3; ++c) out.push_back(rotation(r, c));
  }
  return out;
}

base::json::Value pinch_window_rows(std::span<const algorithms::PinchWindowReport> windows) {
  base::json::Array rows;
  rows.reserve(windows.size());
  for (const auto& w : windows) {
    base::json::Object row;
    row.insert("start_s", w.start_s);
    row.insert("n", w.n);
    row.insert("init_mm", w.init_mm);
    row.insert("best_mm", w.best_mm);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

std::string hand_model_text(SdkParamStore& store, HandSide side) {
  return *hand_model_for_side(store, side);
}

// Empty spans contribute nothing, so two empty ones give false.
bool any_non_finite(std::span<const double> a, std::span<const double> b) {
  auto bad = [](double v) { return !std::isfinite(v); };
  return std::any_of(a.begin(), a.end(), bad) || std::any_of(b.begin(), b.end(), bad);
}

}  // namespace ovix::sdk::glove

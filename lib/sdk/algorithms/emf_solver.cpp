/*
 * Turns raw coil amplitudes and phases into one position, orientation and confidence per
 * calibrated channel. The constructor prepares a coupling matrix and phase offsets for each
 * channel, and apply_spatial_calibration can replace them with full correction matrices. solve()
 * cuts a frame into channel blocks, has solve_channel compute a candidate for each, and then
 * settles the candidate's sign by the channel's previous result. That history makes the order of
 * frames matter, and nothing here locks it.
 */
#include "sdk/algorithms/emf_solver.hpp"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/log/log.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr float kEmfTiny = 1e-10f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;
constexpr float kThreeHalfPi = 3.0f * std::numbers::pi_v<float> / 2.0f;
// Nine amplitudes followed by nine phases, each a 3 by 3 matrix in row order.
constexpr std::size_t kChannelValues = 18;

using Clock = base::log::RateLimiter::Clock;

bool finite(const Eigen::Matrix3f& m) { return m.allFinite(); }

}  // namespace

// Reads nine values without a check of the length; the caller has to supply them.
Eigen::Matrix3f matrix_from_rows(std::span<const float> values) {
  Eigen::Matrix3f m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = values[3 * r + c];
  }
  return m;
}

EmfSolver::EmfSolver(const core::EmfCalibrationData& calibration) {
  const std::size_t count = calibration.channels.size();
  if (count == 0) {
    OVIX_LOG_WARN(kEmfSolverTarget,
                  "EMF calibration has no channels; solver will output empty poses");
  }
  sgm_.reserve(count);
  fixed_phase_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& channel = calibration.channels[i];
    // The transmitter coefficients are taken from channel 0 for every channel; just the receiver
    // coefficients differ.
    const auto& tx = calibration.channels[0].tx_coef;
    Eigen::Matrix3f sgm;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) sgm(r, c) = channel.rx_coef[r] * tx[c];
    }
    // Written as a negated comparison so that a NaN norm is warned about too. The channel is
    // stored all the same, which keeps the indices aligned.
    if (!(sgm.norm() >= 1e-20f)) {
      OVIX_LOG_WARN(kEmfSolverTarget,
                    "EMF channel {} has near-zero SGM matrix, pose solving for this channel will "
                    "produce invalid results",
                    i);
    }
    sgm_.push_back(sgm);
    fixed_phase_.push_back(matrix_from_rows(channel.fixed_phase));
  }
  last_position_.resize(count);
  last_orientation_.resize(count);
  spatial_.resize(count);
}

// Returns how many slots this call filled. A slot filled by an earlier call also counts as taken,
// whereas a skipped entry leaves its slot free for a later one.
std::size_t EmfSolver::apply_spatial_calibration(const core::EmfSpatialCalibrationData& spatial) {
  std::size_t filled = 0;
  for (const auto& channel : spatial.channels) {
    const std::size_t rx = channel.rx_id;
    if (rx >= spatial_.size()) {
      OVIX_LOG_WARN(kEmfSolverTarget,
                    "EMF spatial calibration rx_id {} out of range (channels={}); skipped", rx,
                    spatial_.size());
      continue;
    }
    if (spatial_[rx]) {
      OVIX_LOG_WARN(kEmfSolverTarget,
                    "EMF spatial calibration rx_id {} duplicated; keeping the first", rx);
      continue;
    }
    const Eigen::Matrix3f rx_m = matrix_from_rows(channel.runtime.rx_full_correction_matrix);
    const Eigen::Matrix3f tx_m = matrix_from_rows(channel.runtime.tx_full_correction_matrix);
    const Eigen::Matrix3f phase = matrix_from_rows(channel.runtime.fixed_phase);
    // Has to come before the norm test, because a NaN norm compares false there and would pass.
    if (!finite(rx_m) || !finite(tx_m) || !finite(phase)) {
      OVIX_LOG_WARN(kEmfSolverTarget,
                    "EMF spatial calibration rx_id {} has non-finite values; skipped", rx);
      continue;
    }
    if (rx_m.norm() < 1e-20f || tx_m.norm() < 1e-20f) {
      OVIX_LOG_WARN(kEmfSolverTarget,
                    "EMF spatial calibration rx_id {} has a zero correction matrix; skipped", rx);
      continue;
    }
    // The transmitter matrix is stored transposed, the form in which solve_channel multiplies by
    // it.
    spatial_[rx] = SpatialSlot{rx_m, tx_m.transpose(), phase};
    ++filled;
  }
  return filled;
}

// Makes the next solve favour the opposite side, since it picks the sign nearer to this stored
// position. Without a stored position, or for an unknown channel, nothing happens.
void EmfSolver::flip_last_position(std::size_t channel) {
  if (channel < last_position_.size() && last_position_[channel]) {
    *last_position_[channel] = -*last_position_[channel];
  }
}

// No value means that the channel gets the default pose and its history stays untouched.
std::optional<EmfSolver::Candidate> EmfSolver::solve_channel(std::size_t i,
                                                             std::span<const float> data,
                                                             const std::array<float, 6>& feedback) {
  const Eigen::Matrix3f amplitude = matrix_from_rows(data.subspan(0, 9));
  const Eigen::Matrix3f phase = matrix_from_rows(data.subspan(9, 9));
  const bool feedback_finite =
      std::all_of(feedback.begin(), feedback.end(), [](float v) { return std::isfinite(v); });
  if (!finite(amplitude) || !finite(phase) || !feedback_finite) {
    OVIX_LOG_WARN_LIMITED(warnings_, Clock::now(), kEmfSolverTarget,
                          "EMF channel {} data is not finite, using default pose", i);
    return std::nullopt;
  }
  const SpatialSlot* slot = spatial_[i] ? &*spatial_[i] : nullptr;
  const Eigen::Matrix3f& fixed = slot ? slot->fixed_phase : fixed_phase_[i];
  // One feedback amplitude at or near zero turns the scaling off for all three columns, which
  // avoids the division and keeps the columns comparable.
  const bool normalise = feedback[0] > kEmfTiny && feedback[1] > kEmfTiny && feedback[2] > kEmfTiny;
  Eigen::Matrix3f m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const float corrected = phase(r, c) - feedback[3 + c] - fixed(r, c);
      // fmod keeps the sign of its argument, so negative results are moved up by a full turn. A
      // corrected phase of -3.5 becomes about 2.78, which lies between a quarter and three
      // quarters of a turn, and the amplitude is counted as negative.
      float b = std::fmod(corrected, kTwoPi);
      if (b < 0) b += kTwoPi;
      const float sign = (b > kHalfPi && b < kThreeHalfPi) ? -1.0f : 1.0f;
      const float a = normalise ? amplitude(r, c) / feedback[c] : amplitude(r, c);
      m(r, c) = a * sign;
    }
  }
  Eigen::Matrix3f g;
  if (slot) {
    // Gives the measured matrix a determinant that is not positive before the correction matrices
    // are applied.
    if (m.determinant() > 0) m.row(2) = -m.row(2);
    g = slot->rx * m * slot->tx_t;
  } else {
    g = m.cwiseProduct(sgm_[i]);
  }
  // Finite inputs can still overflow in the products above, so the result is tested again.
  if (!finite(g)) {
    OVIX_LOG_WARN_LIMITED(warnings_, Clock::now(), kEmfSolverTarget,
                          "EMF channel {} coupling is not finite, using default pose", i);
    return std::nullopt;
  }
  const float n = g.norm();
  if (n < kEmfTiny) {
    OVIX_LOG_WARN_LIMITED(
        warnings_, Clock::now(), kEmfSolverTarget,
        "EMF channel {} corrected amplitude matrix is near-zero (norm={}), likely due "
        "to missing/invalid calibration data",
        i, n);
    // Unlike the empty returns, this candidate is stored as history. From a zero position both
    // signs of the next one are equally far, so it is kept as computed.
    return Candidate{Eigen::Vector3f::Zero(), Eigen::Quaternionf::Identity(), 0.0f};
  }
  // Distance follows the inverse cube root of the coupling strength: a norm of 0.001 gives 10, and
  // the position below then has length 0.01.
  const float s = std::pow(n, -1.0f / 3.0f);
  Eigen::JacobiSVD<Eigen::Matrix3f> svd(g, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3f sigma = svd.singularValues();
  if (!sigma.allFinite() || !svd.matrixU().allFinite() || !svd.matrixV().allFinite()) {
    OVIX_LOG_WARN_LIMITED(warnings_, Clock::now(), kEmfSolverTarget,
                          "EMF channel {} decomposition is not finite, using default pose", i);
    return std::nullopt;
  }
  Candidate out;
  // The direction belongs to the largest singular value, which Eigen puts first. Its sign is
  // arbitrary, so solve() chooses it.
  out.position = svd.matrixV().col(0) * (s / 1000.0f);
  const Eigen::Matrix3f flip = Eigen::Vector3f(1, -1, -1).asDiagonal();
  Eigen::Matrix3f q = (svd.matrixU() * flip * svd.matrixV().transpose()).transpose();
  // A quaternion can represent only a proper rotation, so a reflection is undone by negating one
  // row.
  if (q.determinant() < 0) q.row(2) = -q.row(2);
  out.orientation = Eigen::Quaternionf(q).normalized();
  // Full confidence needs singular values in the ratio 2:1:1. For 2.2, 1 and 0.8, j is 1, the
  // deviation about 0.28 and the confidence about 0.72; large deviations are cut off at 0.
  const float j = sigma.sum() / 4.0f;
  out.confidence = 0.0f;
  if (j > kEmfTiny) {
    const Eigen::Vector3f off(sigma[0] / j - 2.0f, sigma[1] / j - 1.0f, sigma[2] / j - 1.0f);
    out.confidence = std::max(0.0f, 1.0f - off.norm());
  }
  return out;
}

core::EmfPoseArray EmfSolver::solve(const core::EmfRawData& raw, std::string_view frame_id) {
  core::EmfPoseArray out;
  out.header = {raw.header.seq, raw.header.timestamp_us, std::string(frame_id)};
  const std::size_t count = sgm_.size();
  const std::size_t length = raw.data.size();
  const std::size_t with_feedback = kChannelValues * count + 6;
  // Zeros are the defaults when the feedback is missing: no scaling and no phase shift.
  std::array<float, 6> feedback{};
  if (length < with_feedback) {
    OVIX_LOG_DEBUG(kEmfSolverTarget,
                   "EMF raw data missing TX feedback (len={}, expected>={}), using defaults",
                   length, with_feedback);
  } else {
    std::copy_n(raw.data.begin() + kChannelValues * count, 6, feedback.begin());
  }
  const std::span<const float> data(raw.data);
  out.poses.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    core::EmfPose pose;
    pose.pose.orientation = {0, 0, 0, 1};
    std::optional<Candidate> solved;
    // A short frame still yields a pose for every channel. With 20 values, channel 0 is solved and
    // channel 1 has 2 of its 18, so it gets the identity orientation.
    if (length < kChannelValues * i + kChannelValues) {
      const std::size_t have = length > kChannelValues * i ? length - kChannelValues * i : 0;
      OVIX_LOG_WARN_LIMITED(warnings_, Clock::now(), kEmfSolverTarget,
                            "EMF channel {} data incomplete (offset={}, need={}, have={}), using "
                            "default pose",
                            i, kChannelValues * i, kChannelValues, have);
    } else {
      solved = solve_channel(i, data.subspan(kChannelValues * i, kChannelValues), feedback);
    }
    if (solved) {
      Eigen::Vector3f c = solved->position;
      // Takes whichever of the two opposite positions is nearer to the last one; the first
      // solution keeps its computed sign.
      if (last_position_[i] && (-c - *last_position_[i]).norm() < (c - *last_position_[i]).norm())
        c = -c;
      last_position_[i] = c;
      Eigen::Quaternionf q = solved->orientation;
      // A quaternion and its negative are the same rotation; choosing the one on the same side as
      // the last avoids jumps in the output.
      if (last_orientation_[i] && last_orientation_[i]->coeffs().dot(q.coeffs()) < 0) {
        q.coeffs() = -q.coeffs();
      }
      last_orientation_[i] = q;
      pose.pose.position = {c.x(), c.y(), c.z()};
      pose.pose.orientation = {q.x(), q.y(), q.z(), q.w()};
      pose.confidence = solved->confidence;
    }
    out.poses.push_back(pose);
  }
  return out;
}

}  // namespace ovix::sdk::algorithms

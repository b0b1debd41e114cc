#pragma once

// Test support: synthetic EMF measurements. From receiver-coil poses in the transmitter frame,
// the ideal dipole couplings G = Qᵀ (3 r̂ r̂ᵀ - I) · 1e-9 / (√6 r³) turned into the glove's raw
// frame through the inverse of a calibration (amplitude |G / sgm|, phase 0 or π plus the fixed
// phase and the feedback phase, feedback amplitude 1), with calibrations to match. Header-only.

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "core/schema/types/emf_imu.hpp"

namespace ovix::test::glove_synth {

/// A receiver coil's pose in the transmitter frame: position in metres, orientation Q
/// (transmitter ← receiver).
struct CoilPose {
  Eigen::Vector3d position;
  Eigen::Quaterniond orientation;
};

/// The ideal coupling of a coil (rows receiver axes, columns transmitter axes).
inline Eigen::Matrix3d dipole_coupling(const CoilPose& coil) {
  const double r = coil.position.norm();
  const Eigen::Vector3d u = coil.position / r;
  const Eigen::Matrix3d field = 3.0 * u * u.transpose() - Eigen::Matrix3d::Identity();
  return coil.orientation.toRotationMatrix().transpose() * field *
         (1e-9 / (std::sqrt(6.0) * r * r * r));
}

/// A coefficient calibration of `channels` channels with gains in [0.5, 2) and fixed phases in
/// [-0.5, 0.5), from `seed`.
inline core::EmfCalibrationData random_calibration(std::size_t channels, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> gain(0.5f, 2.0f), phase(-0.5f, 0.5f);
  core::EmfCalibrationData calibration;
  for (std::size_t i = 0; i < channels; ++i) {
    core::EmfChannelCalibration c;
    c.channel_id = static_cast<std::uint8_t>(i);
    for (auto& v : c.rx_coef) v = gain(rng);
    for (auto& v : c.tx_coef) v = gain(rng);
    for (auto& v : c.fixed_phase) v = phase(rng);
    calibration.channels.push_back(c);
  }
  return calibration;
}

/// The calibration the simulated glove serves and measures with. Its receive gains are scaled
/// so that the raw amplitudes come out at a few units to a few hundred, as a glove's converter
/// gives them (the couplings themselves are of the order of 1e-7), not of the couplings' order.
inline core::EmfCalibrationData sim_calibration() {
  core::EmfCalibrationData calibration = random_calibration(5, 35);
  for (auto& channel : calibration.channels) {
    for (auto& v : channel.rx_coef) v *= 1e-8f;
  }
  return calibration;
}

/// A spatial calibration of every channel: random well-conditioned correction matrices, the
/// receiver one with a reflection (the solver makes the measured matrix's determinant negative),
/// and random fixed phases.
inline core::EmfSpatialCalibrationData random_spatial_calibration(std::size_t channels,
                                                                  std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> small(-0.2f, 0.2f), phase(-0.5f, 0.5f);
  core::EmfSpatialCalibrationData spatial;
  spatial.model_id = 1;
  for (std::size_t i = 0; i < channels; ++i) {
    core::EmfSpatialChannel c;
    c.rx_id = static_cast<std::uint8_t>(i);
    for (int k = 0; k < 9; ++k) {
      const bool diagonal = k % 4 == 0;
      const float base = diagonal ? (k == 8 ? -1.0f : 1.0f) : 0.0f;  // one reflection
      c.runtime.rx_full_correction_matrix[k] = base + small(rng);
      c.runtime.tx_full_correction_matrix[k] = (diagonal ? 1.0f : 0.0f) + small(rng);
      c.runtime.fixed_phase[k] = phase(rng);
    }
    spatial.channels.push_back(c);
  }
  return spatial;
}

/// The spatial calibration the simulated glove serves and measures with, when it does.
inline core::EmfSpatialCalibrationData sim_spatial_calibration() {
  return random_spatial_calibration(5, 36);
}

inline Eigen::Matrix3f rows_of(const std::array<float, 9>& v) {
  Eigen::Matrix3f m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = v[3 * r + c];
  }
  return m;
}

/// A coupling as an occluded coil measures it: its smallest singular value scaled by
/// 1 - `level` (the solver's confidence falls with it, to 0 at level 1).
inline Eigen::Matrix3d occluded_coupling(const Eigen::Matrix3d& g, double level) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(g, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Vector3d sigma = svd.singularValues();
  sigma[2] *= 1.0 - level;
  return svd.matrixU() * sigma.asDiagonal() * svd.matrixV().transpose();
}

/// The raw frame of the couplings `couplings` (one per channel) under `calibration` (and
/// `spatial` where it has the channel), with transmitter feedback amplitudes 1 and phases
/// `tx_phase`.
inline core::EmfRawData raw_frame_of_couplings(const std::vector<Eigen::Matrix3d>& couplings,
                                               const core::EmfCalibrationData& calibration,
                                               const core::EmfSpatialCalibrationData* spatial,
                                               std::array<float, 3> tx_phase, std::uint32_t seq,
                                               std::uint64_t timestamp_us) {
  core::EmfRawData raw;
  raw.header.seq = seq;
  raw.header.timestamp_us = timestamp_us;
  for (std::size_t i = 0; i < couplings.size(); ++i) {
    const Eigen::Matrix3d& g = couplings[i];
    const auto& cal = calibration.channels[i];
    Eigen::Matrix3d m;
    Eigen::Matrix3f fixed = rows_of(cal.fixed_phase);
    const core::EmfSpatialChannel* slot = nullptr;
    if (spatial != nullptr) {
      for (const auto& s : spatial->channels) {
        if (s.rx_id == i) slot = &s;
      }
    }
    if (slot != nullptr) {
      const Eigen::Matrix3d rx = rows_of(slot->runtime.rx_full_correction_matrix).cast<double>();
      const Eigen::Matrix3d tx_t =
          rows_of(slot->runtime.tx_full_correction_matrix).cast<double>().transpose();
      m = rx.inverse() * g * tx_t.inverse();
      fixed = rows_of(slot->runtime.fixed_phase);
    } else {
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          m(r, c) = g(r, c) / (double(cal.rx_coef[r]) * double(calibration.channels[0].tx_coef[c]));
        }
      }
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) raw.data.push_back(static_cast<float>(std::abs(m(r, c))));
    }
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const double sign_phase = m(r, c) < 0 ? std::numbers::pi : 0.0;
        raw.data.push_back(static_cast<float>(sign_phase + fixed(r, c) + tx_phase[c]));
      }
    }
  }
  for (int c = 0; c < 3; ++c) raw.data.push_back(1.0f);
  for (int c = 0; c < 3; ++c) raw.data.push_back(tx_phase[c]);
  return raw;
}

/// The raw frame of `coils` (one per channel): their ideal couplings measured as above.
inline core::EmfRawData raw_frame(const std::vector<CoilPose>& coils,
                                  const core::EmfCalibrationData& calibration,
                                  const core::EmfSpatialCalibrationData* spatial = nullptr,
                                  std::array<float, 3> tx_phase = {0, 0, 0}, std::uint32_t seq = 0,
                                  std::uint64_t timestamp_us = 0) {
  std::vector<Eigen::Matrix3d> couplings;
  for (const auto& c : coils) couplings.push_back(dipole_coupling(c));
  return raw_frame_of_couplings(couplings, calibration, spatial, tx_phase, seq, timestamp_us);
}

}  // namespace ovix::test::glove_synth

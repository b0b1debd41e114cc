// Raw EMF frames of any length and content into the EMF solver, with and without a spatial
// calibration: never a crash, and never a non-finite pose or a confidence outside [0, 1].

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sdk/algorithms/emf_solver.hpp"

namespace {

using ovix::sdk::algorithms::EmfSolver;

// Channel ids 0 to 4 give the five channels that check() expects as five poses.
ovix::core::EmfCalibrationData calibration() {
  ovix::core::EmfCalibrationData c;
  for (std::uint8_t i = 0; i < 5; ++i) {
    ovix::core::EmfChannelCalibration ch;
    ch.channel_id = i;
    ch.rx_coef = {1.0f, 0.9f, 1.1f};
    ch.tx_coef = {1.2f, 0.8f, 1.0f};
    ch.fixed_phase = {0.1f, -0.2f, 0.05f, 0, 0, 0, 0.3f, 0, -0.1f};
    c.channels.push_back(ch);
  }
  return c;
}

// Built on the first call and reused for later inputs, so any state the solver keeps carries over
// between them.
EmfSolver& plain() {
  static EmfSolver solver(calibration());
  return solver;
}

EmfSolver& spatial() {
  // The lambda applies the spatial calibration before the static is initialised, so it happens
  // once and no caller gets the solver without it.
  static EmfSolver solver = [] {
    EmfSolver s(calibration());
    ovix::core::EmfSpatialCalibrationData data;
    data.model_id = 1;
    for (std::uint8_t i = 0; i < 5; ++i) {
      ovix::core::EmfSpatialChannel ch;
      ch.rx_id = i;
      ch.runtime.rx_full_correction_matrix = {1, 0.1f, 0, 0, 1, 0, 0, 0, -1};
      ch.runtime.tx_full_correction_matrix = {1, 0, 0, 0, 1, 0.1f, 0, 0, 1};
      data.channels.push_back(ch);
    }
    s.apply_spatial_calibration(data);
    return s;
  }();
  return solver;
}

// Five poses are required whatever the frame's length, even for one with no samples.
void check(const ovix::core::EmfPoseArray& out) {
  if (out.poses.size() != 5) std::abort();
  for (const auto& p : out.poses) {
    const auto& q = p.pose.orientation;
    // The finite test is needed beside the range: a NaN confidence compares false with both bounds
    // and would pass.
    if (!std::isfinite(p.confidence) || p.confidence < 0 || p.confidence > 1) std::abort();
    for (float v : p.pose.position) {
      if (!std::isfinite(v)) std::abort();
    }
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ovix::core::EmfRawData raw;
  // Bytes that do not fill a whole float are dropped: with four-byte floats, size 11 leaves 10
  // bytes, giving 2 floats and 2 unused bytes.
  raw.data.resize((size - 1) / sizeof(float));
  // Copied rather than cast, as data + 1 need not be aligned for float; any bit pattern, NaN and
  // infinity included, reaches the solver.
  std::memcpy(raw.data.data(), data + 1, raw.data.size() * sizeof(float));
  check((data[0] & 1 ? spatial() : plain()).solve(raw, "tx"));
  return 0;
}

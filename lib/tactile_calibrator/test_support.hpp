#pragma once

// Helpers of the calibrator's tests: the NumPy fixture folder, file helpers and a model
// directory made of our own writers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tactile_calibrator/bag.hpp"
#include "tactile_calibrator/contact_info/artifact.hpp"
#include "tactile_calibrator/contract.hpp"
#include "tactile_calibrator/formats/safetensors.hpp"
#include "tactile_calibrator/mlp_tensors.hpp"

namespace ovix::tactile::test {

/// The folder the NumPy fixture script fills; empty when the system Python lacks NumPy.
inline std::filesystem::path numpy_fixture_dir() {
  return std::string_view(OVIX_TACTILE_PYTHON).empty()
             ? std::filesystem::path{}
             : std::filesystem::path(OVIX_TACTILE_FIXTURE_DIR);
}

/// Whether the run is under CI (`CI` set and not empty), where a test that cannot run fails
/// instead of skipping, as the web viewer's browser test does.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

#define OVIX_REQUIRE_NUMPY_FIXTURES()                                                   \
  do {                                                                                  \
    if (::ovix::tactile::test::numpy_fixture_dir().empty()) {                           \
      if (::ovix::tactile::test::under_ci()) {                                          \
        GTEST_FAIL() << "the system python3 has no numpy: under CI the NumPy fixtures " \
                        "must run";                                                     \
      }                                                                                 \
      GTEST_SKIP() << "the system python3 has no numpy: NumPy fixtures skipped";        \
    }                                                                                   \
  } while (false)

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

/// The eight network tensors at their shapes for 40 inputs and 744 outputs (F32), element i
/// of parameter p set to value(p, i).
inline std::vector<safetensors::TensorData> network_tensors(
    const std::function<float(std::size_t, std::size_t)>& value) {
  std::vector<safetensors::TensorData> tensors;
  for (std::size_t p = 0; p < kParamCount; ++p) {
    const ParamShape s = param_shape(p, kStateDim, kTactilePixels);
    safetensors::TensorData t{
        std::string(kParamNames[p]), safetensors::Dtype::F32,
        s.is_bias ? std::vector<std::uint64_t>{s.rows} : std::vector<std::uint64_t>{s.rows, s.cols},
        std::vector<std::uint8_t>(s.size() * 4)};
    for (std::size_t i = 0; i < s.size(); ++i) {
      const float v = value(p, i);
      std::memcpy(t.data.data() + 4 * i, &v, 4);
    }
    tensors.push_back(std::move(t));
  }
  return tensors;
}

/// A bag of `frames` empty frames (times, positions and pressures left to the caller) with the
/// schema and grid that validation accepts.
inline TrainingBag bag_header(std::uint32_t frames, std::string pose, std::string side) {
  TrainingBag bag;
  bag.schema = "ovixhand_nc";
  bag.pose_name = std::move(pose);
  bag.hand_side = std::move(side);
  bag.created_at = "2026-01-02T03:04:05Z";
  bag.frames = frames;
  bag.rows = 24;
  bag.cols = 31;
  return bag;
}

}  // namespace ovix::tactile::test

// Feeds arbitrary glove frames to the viewer's checks and conversions: the tactile point
// cloud (stride, fields and payload from the input, the payload also stretched to exactly 526
// points so that the decoding itself is reached), the 24 x 31 tactile matrix and the 21-joint
// skeleton. No crash, no read past a point; a decoded cloud has 526 finite points and reads
// only fields that fit its stride.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/viz/glove/glove_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovix::cli::viz;
  if (size < 3) return 0;
  static constexpr const char* kNames[6] = {"x", "y", "z", "pressure", "intensity", ""};
  ovix::core::PointCloud cloud;
  cloud.point_stride = data[0];
  const std::size_t field_count = data[1] % 8;
  const bool stretch = (data[1] & 0x80) != 0;
  std::size_t at = 2;
  for (std::size_t i = 0; i < field_count && at + 3 <= size; ++i, at += 3) {
    cloud.fields.push_back(
        {kNames[data[at] % 6], data[at + 1], static_cast<std::uint8_t>(data[at + 2] % 9)});
  }
  cloud.frame_id.assign(reinterpret_cast<const char*>(data + 2),
                        std::min<std::size_t>(size - 2, data[2] % 16));
  const std::uint8_t* rest = data + at;
  const std::size_t rest_size = size - at;
  if (stretch && rest_size > 0) {
    cloud.data.resize(kTactilePoints * cloud.point_stride);
    for (std::size_t i = 0; i < cloud.data.size(); ++i) cloud.data[i] = rest[i % rest_size];
  } else {
    cloud.data.assign(rest, rest + rest_size);
  }
  auto decoded = decode_tactile_point_cloud(cloud);
  if (decoded) {
    if (cloud.point_stride == 0 || cloud.data.size() != kTactilePoints * cloud.point_stride)
      std::abort();
    if (decoded->points.size() != kTactilePoints) std::abort();
    for (const auto& p : decoded->points) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) ||
          !std::isfinite(p.pressure)) {
        std::abort();
      }
    }
    for (const char* name : {"x", "y", "z", "pressure"}) {
      auto offset = tactile_point_field_offset(cloud.fields, name, cloud.point_stride);
      if (!offset || *offset + 4 > cloud.point_stride) std::abort();
    }
  } else if (!decoded.error().starts_with("invalid tactile point cloud")) {
    std::abort();
  }

  // The matrix and the skeleton: counts from the input, checked, never trusted.
  ovix::core::TactileFrame matrix;
  matrix.data.assign(rest_size % 1024, 0.5f);
  auto checked = validate_tactile_matrix(matrix);
  if (checked.has_value() != (matrix.data.size() == kTactileRows * kTactileColumns)) std::abort();
  ovix::core::HandSkeleton skeleton;
  skeleton.joints.resize(rest_size % 64);
  if (validate_hand_skeleton(skeleton).has_value() != (skeleton.joints.size() == 21)) std::abort();
  return 0;
}

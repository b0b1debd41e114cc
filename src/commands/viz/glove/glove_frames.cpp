/*
 * Checks glove messages and passes them on by value, or answers with the text of the first problem
 * found. The transform, matrix and skeleton checks return their argument unchanged. The point
 * cloud is decoded as well: its total size is checked first, then each field's offset is looked
 * up, and only then are the points read, because the reads themselves have no bounds checks.
 */
#include "commands/viz/glove/glove_frames.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace ovix::cli::viz {
namespace {

// Builds the value from single bytes, so neither the host's byte order nor the alignment of `p`
// matters. The caller guarantees four readable bytes.
float read_f32_le(const std::uint8_t* p) {
  const std::uint32_t bits =
      static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

Result<core::FrameTransforms, std::string> validate_frame_transforms(core::FrameTransforms list) {
  if (list.transforms.empty())
    return fail(std::string("invalid frame transforms: expected at least one transform"));
  for (std::size_t i = 0; i < list.transforms.size(); ++i) {
    const auto& t = list.transforms[i];
    if (t.parent_frame_id.empty())
      return fail(fmt::format("invalid frame transform {}: parent frame id is empty", i));
    if (t.child_frame_id.empty())
      return fail(fmt::format("invalid frame transform {}: child frame id is empty", i));
    if (t.parent_frame_id == t.child_frame_id) {
      return fail(
          fmt::format("invalid frame transform {}: parent and child refer to the same frame '{}'",
                      i, t.parent_frame_id));
    }
    // The finite checks come before the length check below because a NaN compares false with `<=`
    // and would pass it.
    if (!std::isfinite(t.translation[0]) || !std::isfinite(t.translation[1]) ||
        !std::isfinite(t.translation[2])) {
      return fail(fmt::format("invalid frame transform {}: non-finite translation", i));
    }
    const auto& q = t.rotation;
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w)) {
      return fail(fmt::format("invalid frame transform {}: non-finite rotation", i));
    }
    // This is the squared length, so no root is needed: w = 0.0003 alone gives 9e-8 and is
    // refused, w = 0.001 gives 1e-6 and passes. The rotation is not normalised here.
    if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w <= 1.1920929e-7f) {
      return fail(fmt::format("invalid frame transform {}: zero-length rotation", i));
    }
  }
  return list;
}

Result<core::TactileFrame, std::string> validate_tactile_matrix(core::TactileFrame frame) {
  if (frame.data.size() != kTactileRows * kTactileColumns) {
    return fail(fmt::format("invalid tactile matrix: expected {} values ({}x{}), got {}",
                            kTactileRows * kTactileColumns, kTactileRows, kTactileColumns,
                            frame.data.size()));
  }
  return frame;
}

Result<core::HandSkeleton, std::string> validate_hand_skeleton(core::HandSkeleton skeleton) {
  if (skeleton.joints.size() != 21) {
    return fail(fmt::format("invalid hand skeleton: expected {} joints, got {}", 21,
                            skeleton.joints.size()));
  }
  return skeleton;
}

Result<std::size_t, std::string> tactile_point_field_offset(
    const std::vector<core::PointField>& fields, std::string_view name, std::uint32_t stride) {
  for (const auto& f : fields) {
    // The first field with the name decides; a later one of the same name is not looked at, even
    // if its type or offset is bad.
    if (f.name != name) continue;
    if (f.type != 7) {
      return fail(fmt::format(
          "invalid tactile point cloud field '{}': expected float32 type 7, got {}", name, f.type));
    }
    // Widened to 64 bits so that an offset near the 32-bit limit cannot wrap around and pass. At
    // stride 16, offset 12 ends at 16 and fits, while 13 ends at 17 and does not.
    if (static_cast<std::uint64_t>(f.offset) + 4 > stride) {
      return fail(fmt::format("invalid tactile point cloud field '{}': offset {} exceeds stride {}",
                              name, f.offset, stride));
    }
    return static_cast<std::size_t>(f.offset);
  }
  return fail(fmt::format("invalid tactile point cloud: missing '{}' field", name));
}

Result<TactilePointsUpdate, std::string> decode_tactile_point_cloud(const core::PointCloud& cloud) {
  const std::uint64_t stride = cloud.point_stride;
  // A zero stride would match an empty cloud in the size check and divide by zero in that check's
  // message.
  if (stride == 0)
    return fail(std::string("invalid tactile point cloud: point stride must be greater than zero"));
  // The size must match exactly: 526 points at stride 16 are 8416 bytes. Together with the offset
  // check, this keeps each four-byte read below inside `data`.
  if (cloud.data.size() != kTactilePoints * stride) {
    return fail(
        fmt::format("invalid tactile point cloud: expected {} points ({} bytes at stride {}), got "
                    "{} points ({} "
                    "bytes)",
                    kTactilePoints, kTactilePoints * stride, stride, cloud.data.size() / stride,
                    cloud.data.size()));
  }
  // Filled in the order of `kNames`, so index 3 is the pressure.
  std::array<std::size_t, 4> offsets{};
  constexpr std::array<std::string_view, 4> kNames{"x", "y", "z", "pressure"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto o = tactile_point_field_offset(cloud.fields, kNames[i], cloud.point_stride);
    if (!o) return fail(std::move(o.error()));
    offsets[i] = *o;
  }
  TactilePointsUpdate out;
  out.header = cloud.header;
  if (!cloud.frame_id.empty()) out.header.frame_id = cloud.frame_id;
  out.points.reserve(kTactilePoints);
  for (std::size_t i = 0; i < kTactilePoints; ++i) {
    const std::uint8_t* p = cloud.data.data() + i * stride;
    // Pressure is read before the position, so a point with both non-finite is reported for its
    // pressure.
    const float pressure = read_f32_le(p + offsets[3]);
    if (!std::isfinite(pressure)) {
      return fail(fmt::format("invalid tactile point cloud: point {} has non-finite pressure", i));
    }
    const float x = read_f32_le(p + offsets[0]);
    const float y = read_f32_le(p + offsets[1]);
    const float z = read_f32_le(p + offsets[2]);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
      return fail(fmt::format("invalid tactile point cloud: point {} has non-finite position", i));
    }
    out.points.push_back({x, y, z, pressure});
  }
  return out;
}

}  // namespace ovix::cli::viz

#pragma once

// The fingertip tactile sensor's raw-format description: the layout of its raw point and
// aggregate data. Values are stored as given; the live visualization judges the version and
// the layout.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/codec/kinds.hpp"
#include "core/schema/fields.hpp"

namespace ovix::core::documents {

using codec::Usize;

/// One data field of a point or of the aggregate.
struct RawField {
  std::string name;
  std::string type;
  /// Byte offset inside the point or aggregate.
  Usize offset = 0;
  /// 1.0 when absent (null is refused).
  float scale = 1.0f;
  std::optional<std::string> unit;
};
OVIX_FIELDS(RawField, name, type, offset, scale, unit);

struct RawFormat {
  std::uint32_t v = 0;
  std::string encoding;
  Usize point_count = 0;
  /// Bytes per point.
  Usize point_stride = 0;
  std::vector<RawField> point_fields;
  Usize aggregate_stride = 0;
  std::vector<RawField> aggregate_fields;
  std::optional<std::string> unit;
  std::optional<std::vector<std::array<float, 3>>> positions;
  std::optional<std::vector<std::array<float, 3>>> point_rpy;
  std::optional<std::array<float, 3>> base_xyz;
  std::optional<std::array<float, 3>> base_rpy;
};
OVIX_FIELDS(RawFormat, v, encoding, point_count, point_stride, point_fields, aggregate_stride,
            aggregate_fields, unit, positions, point_rpy, base_xyz, base_rpy);

namespace internal {
inline constexpr FieldNote kRawFieldDefaults[] = {{"scale", "", "1.0"}};
}  // namespace internal

}  // namespace ovix::core::documents

namespace ovix::core {

template <>
struct TypeTraits<documents::RawField> : DefaultTypeTraits {
  static constexpr std::span<const FieldNote> field_notes = documents::internal::kRawFieldDefaults;
};

}  // namespace ovix::core

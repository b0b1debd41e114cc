#pragma once
// The fingertip sensor's self-described payload: the device's info record carries a JSON layout
// (`RawFormat`) and a digest that every data frame repeats. `build_fingertip_decoder` checks the
// layout strictly and turns it into a decoder; `decode_fingertip_frame` reads one data frame
// with it (forces per sensing point, the aggregate force, the optional temperature).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "commands/viz/scene/geometry.hpp"
#include "commands/viz/scene/hand_scene.hpp"
#include "core/documents/raw_format.hpp"
#include "core/schema/types/fingertip.hpp"

namespace ovix::cli::viz {

enum class ScalarType : std::uint8_t { I8, U8, I16, U16, I32, U32, F32 };

/// One field of a point or aggregate record.
struct FingertipFieldSpec {
  std::string unit;
  std::size_t offset = 0;
  float scale = 1.0f;
  ScalarType type = ScalarType::F32;
  friend bool operator==(const FingertipFieldSpec&, const FingertipFieldSpec&) = default;
};

/// Field name -> spec, names unique.
using FingertipFieldTable = std::map<std::string, FingertipFieldSpec>;

/// The table of `fields` in a record of `stride` bytes; a field without a unit takes
/// `default_unit` (else the empty text). The first bad field fails: "unsupported fingertip
/// scalar type {}", "field {} has non-finite scale", "field {} exceeds record stride {}",
/// "duplicate fingertip field {}".
Result<FingertipFieldTable, std::string> build_fingertip_field_table(
    const std::vector<core::documents::RawField>& fields, std::size_t stride,
    const std::optional<std::string>& default_unit);

/// The specs of "fx", "fy" and "fz"; "invalid {label} force field count" when one is missing.
Result<std::array<FingertipFieldSpec, 3>, std::string> force_fields(
    const FingertipFieldTable& table, std::string_view label);

struct FingertipDecoder {
  FingertipFieldTable point_fields;
  FingertipFieldTable aggregate_fields;
  std::array<FingertipFieldSpec, 3> point_force{};
  std::array<FingertipFieldSpec, 3> aggregate_force{};
  std::optional<FingertipFieldSpec> temperature;
  std::size_t point_count = 0;
  std::size_t point_stride = 0;
  std::size_t aggregate_stride = 0;
  std::size_t payload_length = 0;
  std::uint32_t digest = 0;
  PointForceUnit force_unit = PointForceUnit::Normalized;
  Mat4 base_pose{};
  std::vector<Vec3> point_positions;
  std::vector<Quat> point_rotations;
};

/// The decoder of finger `finger`'s (0 thumb ... 4 pinky) info record, or the first check that
/// fails, with its text.
Result<FingertipDecoder, std::string> build_fingertip_decoder(const core::FingertipSensorInfo& info,
                                                              std::size_t finger);

/// `data` decoded with `decoder` (point forces, aggregate force as the resultant, temperature):
/// its digest and length checked first, then every field read.
Result<FingertipFrame, std::string> decode_fingertip_frame(const FingertipDecoder& decoder,
                                                           const core::FingertipSensorData& data);

}  // namespace ovix::cli::viz

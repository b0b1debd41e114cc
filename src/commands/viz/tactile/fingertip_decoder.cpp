/*
 * Turns a fingertip sensor's JSON description into a decoder, and uses it to turn raw payloads
 * into a force per point, a resultant force and an optional temperature. build_fingertip_decoder
 * checks the frame name, format, fields, units, layout and placement in turn, and the first
 * failure ends it with an error text. decode_fingertip_frame takes only data whose digest and
 * length match the decoder, so changed metadata needs a new decoder. A payload is point_count
 * records of point_stride bytes, followed by one aggregate record.
 */
#include "commands/viz/tactile/fingertip_decoder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/codec/json_text.hpp"
#include "sdk/device/hand2/hand2_joints.hpp"

namespace ovix::cli::viz {
namespace {

// The names must match exactly, including case. Any other text gives nullopt, which the table
// builder reports as an unsupported type.
std::optional<ScalarType> scalar_type_of(std::string_view text) {
  static constexpr std::pair<std::string_view, ScalarType> kTypes[] = {
      {"i8", ScalarType::I8},   {"u8", ScalarType::U8},   {"i16", ScalarType::I16},
      {"u16", ScalarType::U16}, {"i32", ScalarType::I32}, {"u32", ScalarType::U32},
      {"f32", ScalarType::F32}};
  for (const auto& [name, type] : kTypes) {
    if (name == text) return type;
  }
  return std::nullopt;
}

std::size_t size_of(ScalarType type) {
  switch (type) {
    case ScalarType::I8:
    case ScalarType::U8:
      return 1;
    case ScalarType::I16:
    case ScalarType::U16:
      return 2;
    // I32, U32 and F32 end up here. A type of another width would need a case of its own, because
    // the bounds checks rely on this size.
    default:
      return 4;
  }
}

bool finite3(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Dividing the maximum keeps the test itself from overflowing, and b is compared with 0 first
// because a division by 0 is undefined. With a maximum of 255 and b = 16 the limit is 15: a = 15
// gives 240, while a = 16 is refused.
Result<std::size_t, std::string> checked_mul(std::size_t a, std::size_t b, const char* error) {
  if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) return fail(std::string(error));
  return a * b;
}

// Reads a little-endian value of type T at any address: the bytes 34 12 read as a 16-bit unsigned
// integer give 0x1234, or 4660. The caller must have checked that sizeof(T) bytes are there.
template <class T>
float read_le(const std::uint8_t* at) {
  T value;
  if constexpr (std::endian::native == std::endian::little) {
    // Copying the bytes is valid for an unaligned address, where reading through a cast pointer
    // would not be.
    std::memcpy(&value, at, sizeof(T));
  } else {
    std::uint8_t reversed[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) reversed[i] = at[sizeof(T) - 1 - i];
    std::memcpy(&value, reversed, sizeof(T));
  }
  // A float holds integers exactly only up to 2^24, so larger 32-bit values are rounded: 16777217
  // becomes 16777216.
  return static_cast<float>(value);
}

// Reads one scaled field of the record that starts at byte `record`; the field's offset counts
// from there.
Result<float, std::string> read_field(std::span<const std::uint8_t> payload, std::size_t record,
                                      const FingertipFieldSpec& spec) {
  // Both sums are tested by subtraction before they are formed, because a wrapped sum could pass
  // the bounds check below.
  if (record > std::numeric_limits<std::size_t>::max() - spec.offset) {
    return fail(std::string("fingertip field offset overflow"));
  }
  const std::size_t at = record + spec.offset;
  const std::size_t size = size_of(spec.type);
  if (at > std::numeric_limits<std::size_t>::max() - size)
    return fail(std::string("fingertip field end overflow"));
  // A field may end exactly at the end of the payload. With a record at 10, an offset of 4 and a
  // size of 2, the payload needs at least 16 bytes.
  if (at + size > payload.size()) return fail(std::string("fingertip field lies outside payload"));
  const std::uint8_t* p = payload.data() + at;
  float raw = 0;
  switch (spec.type) {
    case ScalarType::I8:
      raw = read_le<std::int8_t>(p);
      break;
    case ScalarType::U8:
      raw = read_le<std::uint8_t>(p);
      break;
    case ScalarType::I16:
      raw = read_le<std::int16_t>(p);
      break;
    case ScalarType::U16:
      raw = read_le<std::uint16_t>(p);
      break;
    case ScalarType::I32:
      raw = read_le<std::int32_t>(p);
      break;
    case ScalarType::U32:
      raw = read_le<std::uint32_t>(p);
      break;
    case ScalarType::F32:
      raw = read_le<float>(p);
      break;
  }
  // An i16 of -300 with a scale of 0.5 becomes -150.
  const float value = raw * spec.scale;
  // An f32 field can itself hold NaN or infinity, and a finite value times a finite scale can
  // still overflow.
  if (!std::isfinite(value))
    return fail(std::string("fingertip field decoded to a non-finite value"));
  return value;
}

// Reads x, y and z in that order. The first axis that fails ends the call with its error, so no
// partly read force gets out.
Result<Vec3, std::string> read_force(std::span<const std::uint8_t> payload, std::size_t record,
                                     const std::array<FingertipFieldSpec, 3>& force) {
  Vec3 out{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    auto value = read_field(payload, record, force[axis]);
    if (!value) return fail(std::move(value.error()));
    out[axis] = *value;
  }
  return out;
}

}  // namespace

Result<FingertipFieldTable, std::string> build_fingertip_field_table(
    const std::vector<core::documents::RawField>& fields, std::size_t stride,
    const std::optional<std::string>& default_unit) {
  FingertipFieldTable table;
  for (const auto& field : fields) {
    const auto type = scalar_type_of(field.type);
    if (!type) return fail(fmt::format("unsupported fingertip scalar type {}", field.type));
    if (!std::isfinite(field.scale))
      return fail(fmt::format("field {} has non-finite scale", field.name));
    const std::size_t size = size_of(*type);
    // The whole field must lie inside its record: with a stride of 12, an f32 at offset 8 ends at
    // 12 and fits, while one at offset 9 does not. The first half of the condition keeps the sum
    // in the second from wrapping.
    if (field.offset > std::numeric_limits<std::size_t>::max() - size ||
        field.offset + size > stride) {
      return fail(fmt::format("field {} exceeds record stride {}", field.name, stride));
    }
    // The field's own unit comes first, then the format's default, then an empty text. For force
    // and temperature fields read_units refuses an empty unit; other fields may keep it.
    FingertipFieldSpec spec{field.unit.value_or(default_unit.value_or(std::string())), field.offset,
                            field.scale, *type};
    // emplace does not overwrite, so a repeated name is reported instead of silently replacing the
    // earlier field. The message uses field.name because spec has been moved from.
    if (!table.emplace(field.name, std::move(spec)).second) {
      return fail(fmt::format("duplicate fingertip field {}", field.name));
    }
  }
  return table;
}

// Looks the axes up by name, so their order in the document does not matter and further fields are
// allowed. The result holds copies that do not depend on the table; `label` only words the error.
Result<std::array<FingertipFieldSpec, 3>, std::string> force_fields(
    const FingertipFieldTable& table, std::string_view label) {
  std::array<FingertipFieldSpec, 3> out;
  static constexpr const char* kNames[3] = {"fx", "fy", "fz"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto it = table.find(kNames[i]);
    if (it == table.end()) return fail(fmt::format("invalid {} force field count", label));
    out[i] = it->second;
  }
  return out;
}

namespace {

// The metadata must describe the finger's own tip sensor frame.
Result<void, std::string> check_frame_id(const core::FingertipSensorInfo& info,
                                         std::size_t finger) {
  const std::string_view name = sdk::finger_name(finger);
  const std::string frame = fmt::format("{}_tip_sensor_frame", name);
  // A mismatch means that the metadata does not belong to the finger asked for.
  if (info.header.frame_id != frame) {
    return fail(fmt::format("{} fingertip metadata uses unexpected frame_id {}", name,
                            info.header.frame_id));
  }
  return {};
}

// The format document: version 1 of a point array with positive counts and strides.
Result<core::documents::RawFormat, std::string> point_array_format(
    const core::FingertipSensorInfo& info) {
  auto parsed = core::codec::from_json_text<core::documents::RawFormat>(info.format);
  if (!parsed) return fail("invalid fingertip format JSON: " + parsed.error().text());
  const core::documents::RawFormat& format = *parsed;
  if (format.v != 1) return fail(fmt::format("unsupported fingertip format version {}", format.v));
  if (format.encoding != "point_array")
    return fail(fmt::format("unsupported fingertip encoding {}", format.encoding));
  // With a count of 0 the decoder would have no points, and with a stride of 0 the records would
  // have no bytes.
  if (format.point_count == 0) return fail(std::string("fingertip point_count must be positive"));
  if (format.point_stride == 0) return fail(std::string("fingertip point_stride must be positive"));
  if (format.aggregate_stride == 0)
    return fail(std::string("fingertip aggregate_stride must be positive"));
  // Moved out last, because `format` is a reference to this same object.
  return std::move(*parsed);
}

// The point and aggregate field tables and their force fields.
Result<void, std::string> read_field_tables(FingertipDecoder& d,
                                            const core::documents::RawFormat& format) {
  auto points = build_fingertip_field_table(format.point_fields, format.point_stride, format.unit);
  if (!points) return fail(std::move(points.error()));
  auto aggregate =
      build_fingertip_field_table(format.aggregate_fields, format.aggregate_stride, format.unit);
  if (!aggregate) return fail(std::move(aggregate.error()));
  // Stored before the force fields are looked up, because the lookups below read the tables from
  // the decoder.
  d.point_fields = std::move(*points);
  d.aggregate_fields = std::move(*aggregate);
  auto point_force = force_fields(d.point_fields, "point");
  if (!point_force) return fail(std::move(point_force.error()));
  auto aggregate_force = force_fields(d.aggregate_fields, "aggregate");
  if (!aggregate_force) return fail(std::move(aggregate_force.error()));
  d.point_force = *point_force;
  d.aggregate_force = *aggregate_force;
  return {};
}

// The units: one of the point forces (normalized or newtons), newtons for the aggregate, and
// degrees Celsius for the temperature when there is one.
Result<void, std::string> read_units(FingertipDecoder& d) {
  const auto& [px, py, pz] = d.point_force;
  // Two comparisons are enough: if x equals y and y equals z, all three are equal. The unit of x
  // then stands for the point forces.
  if (px.unit != py.unit || py.unit != pz.unit)
    return fail(std::string("point force fields declare mixed units"));
  if (px.unit == "normalized") {
    d.force_unit = PointForceUnit::Normalized;
  } else if (px.unit == "N") {
    d.force_unit = PointForceUnit::Newton;
  } else {
    return fail(fmt::format("unsupported point force unit {}", px.unit));
  }
  for (const auto& spec : d.aggregate_force) {
    if (spec.unit != "N") return fail(std::string("aggregate force fields must use N"));
  }
  // The temperature is optional, so its absence is no error and leaves d.temperature unset.
  if (const auto it = d.aggregate_fields.find("temperature"); it != d.aggregate_fields.end()) {
    const std::string& unit = it->second.unit;
    // Three spellings of the same unit, so no conversion is needed. Another unit, such as "K", is
    // refused rather than converted.
    if (unit != "degC" && unit != "C" && unit != "celsius") {
      return fail(fmt::format("unsupported temperature unit {}", unit));
    }
    d.temperature = it->second;
  }
  return {};
}

// The payload's layout: points then the aggregate record, its length checked for overflow.
Result<void, std::string> read_payload_layout(FingertipDecoder& d,
                                              const core::documents::RawFormat& format) {
  // 100 points of 12 bytes and an aggregate record of 16 bytes make 1200 + 16 = 1216 bytes, with
  // the aggregate starting at byte 1200.
  auto point_bytes =
      checked_mul(format.point_count, format.point_stride, "fingertip point byte length overflow");
  if (!point_bytes) return fail(std::move(point_bytes.error()));
  // The product fits at this point, but adding the aggregate record could still overflow.
  if (*point_bytes > std::numeric_limits<std::size_t>::max() - format.aggregate_stride) {
    return fail(std::string("fingertip payload byte length overflow"));
  }
  d.point_count = format.point_count;
  d.point_stride = format.point_stride;
  d.aggregate_stride = format.aggregate_stride;
  d.payload_length = *point_bytes + format.aggregate_stride;
  return {};
}

// The pad's placement and each point's position and orientation, all present and finite.
Result<void, std::string> read_placement(FingertipDecoder& d,
                                         const core::documents::RawFormat& format) {
  // Absent parts are collected before failing, so that one message names them all. The checks
  // below may then dereference these optionals.
  std::vector<std::string_view> missing;
  if (!format.positions) missing.push_back("positions");
  if (!format.point_rpy) missing.push_back("point_rpy");
  if (!format.base_xyz) missing.push_back("base_xyz");
  if (!format.base_rpy) missing.push_back("base_rpy");
  if (!missing.empty()) {
    return fail(
        fmt::format("fingertip placement is unavailable; update the hand firmware (missing {})",
                    fmt::join(missing, ", ")));
  }
  if (format.positions->size() != format.point_count) {
    return fail(fmt::format("fingertip positions has {} rows but point_count is {}",
                            format.positions->size(), format.point_count));
  }
  // The number of positions was just found equal to point_count, so this compares the orientations
  // with point_count as well.
  if (format.point_rpy->size() != format.positions->size()) {
    return fail(fmt::format("fingertip point_rpy has {} rows but point_count is {}",
                            format.point_rpy->size(), format.point_count));
  }
  if (!finite3(*format.base_xyz)) return fail(std::string("fingertip base_xyz is non-finite"));
  if (!finite3(*format.base_rpy)) return fail(std::string("fingertip base_rpy is non-finite"));
  const auto& base_rpy = *format.base_rpy;
  // Angles are turned into quaternions once, while the decoder is built; decoding a frame does not
  // touch the placement.
  d.base_pose = from_translation_rotation(*format.base_xyz,
                                          rpy_to_quat(base_rpy[0], base_rpy[1], base_rpy[2]));
  d.point_positions.reserve(format.point_count);
  d.point_rotations.reserve(format.point_count);
  for (std::size_t i = 0; i < format.point_count; ++i) {
    // Both lists were checked to hold point_count rows, so index i is in range for each. Row i
    // describes the point whose record is the i-th in the payload.
    const auto& position = (*format.positions)[i];
    if (!finite3(position)) return fail(fmt::format("fingertip positions[{}] is non-finite", i));
    const auto& rpy = (*format.point_rpy)[i];
    if (!finite3(rpy)) return fail(fmt::format("fingertip point_rpy[{}] is non-finite", i));
    d.point_positions.push_back(position);
    d.point_rotations.push_back(rpy_to_quat(rpy[0], rpy[1], rpy[2]));
  }
  return {};
}

}  // namespace

Result<FingertipDecoder, std::string> build_fingertip_decoder(const core::FingertipSensorInfo& info,
                                                              std::size_t finger) {
  if (auto r = check_frame_id(info, finger); !r) return fail(std::move(r.error()));
  auto format = point_array_format(info);
  if (!format) return fail(std::move(format.error()));
  // Filled step by step. When a step fails, the partly filled decoder is dropped and only the
  // error is returned.
  FingertipDecoder d;
  if (auto r = read_field_tables(d, *format); !r) return fail(std::move(r.error()));
  // Must follow read_field_tables, which stores the force fields whose units are checked here.
  if (auto r = read_units(d); !r) return fail(std::move(r.error()));
  if (auto r = read_payload_layout(d, *format); !r) return fail(std::move(r.error()));
  // Ties the decoder to this metadata; decode_fingertip_frame compares it with the digest that
  // each frame carries.
  d.digest = info.digest;
  if (auto r = read_placement(d, *format); !r) return fail(std::move(r.error()));
  return d;
}

Result<FingertipFrame, std::string> decode_fingertip_frame(const FingertipDecoder& decoder,
                                                           const core::FingertipSensorData& data) {
  if (data.info_digest != decoder.digest) {
    return fail(fmt::format("fingertip metadata digest changed: frame=0x{:08X}, decoder=0x{:08X}",
                            data.info_digest, decoder.digest));
  }
  // The length must match exactly, so a longer payload is refused as well as a shorter one. This
  // also keeps the record offsets below inside the payload.
  if (data.data.size() != decoder.payload_length) {
    return fail(fmt::format("fingertip payload length {} does not match metadata length {}",
                            data.data.size(), decoder.payload_length));
  }
  const std::span<const std::uint8_t> payload(data.data);
  FingertipFrame frame;
  frame.forces.reserve(decoder.point_count);
  for (std::size_t i = 0; i < decoder.point_count; ++i) {
    auto force = read_force(payload, i * decoder.point_stride, decoder.point_force);
    // One unreadable point rejects the whole frame, so a returned frame holds a force for each
    // point of the decoder.
    if (!force) return fail(std::move(force.error()));
    frame.forces.push_back(*force);
  }
  // The aggregate record starts right after the last point. The product cannot overflow here,
  // because read_payload_layout checked it when the decoder was built.
  const std::size_t aggregate = decoder.point_count * decoder.point_stride;
  auto total = read_force(payload, aggregate, decoder.aggregate_force);
  if (!total) return fail(std::move(total.error()));
  frame.resultant = *total;
  // Without a temperature field, frame.temperature keeps its initial value.
  if (decoder.temperature) {
    auto temperature = read_field(payload, aggregate, *decoder.temperature);
    if (!temperature) return fail(std::move(temperature.error()));
    frame.temperature = *temperature;
  }
  frame.timestamp_us = data.header.timestamp_us;
  frame.seq = data.header.seq;
  frame.digest = data.info_digest;
  // The forces are scaled but not converted to a common unit, so the unit travels with the frame
  // to tell normalized values from newtons.
  frame.force_unit = decoder.force_unit;
  return frame;
}

}  // namespace ovix::cli::viz

// The fingertip payload's layout checks, in their order, and the decoding of data frames.
#include "commands/viz/tactile/fingertip_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/codec/json_write.hpp"

namespace ovix::cli::viz {
namespace {

using core::documents::RawField;
using core::documents::RawFormat;

// Two points of (fx, fy, fz) as i16 with scale 0.5 and 2 bytes of padding (stride 8), then an
// aggregate of three f32 forces in N and a u8 temperature in degC (stride 13).
RawFormat valid_format() {
  RawFormat f;
  f.v = 1;
  f.encoding = "point_array";
  f.point_count = 2;
  f.point_stride = 8;
  // These fields carry no unit and so take the format's `unit`; rows that test units set one on
  // the field or clear the default.
  f.point_fields = {{"fx", "i16", 0, 0.5f, std::nullopt},
                    {"fy", "i16", 2, 0.5f, std::nullopt},
                    {"fz", "i16", 4, 0.5f, std::nullopt}};
  // Three 4-byte floats and the one-byte temperature: 3 * 4 + 1 = 13, with no padding.
  f.aggregate_stride = 13;
  f.aggregate_fields = {{"fx", "f32", 0, 1.0f, "N"},
                        {"fy", "f32", 4, 1.0f, "N"},
                        {"fz", "f32", 8, 1.0f, "N"},
                        {"temperature", "u8", 12, 1.0f, "degC"}};
  f.unit = "normalized";
  // One row per point, here and in `point_rpy`: the row counts are checked against `point_count`.
  f.positions = std::vector<std::array<float, 3>>{{0.001f, 0, 0}, {0.002f, 0, 0}};
  f.point_rpy = std::vector<std::array<float, 3>>{{0, 0, 0}, {0, 0, 0.5f}};
  f.base_xyz = std::array<float, 3>{0, 0, 0.01f};
  f.base_rpy = std::array<float, 3>{0, 0, 0};
  return f;
}

// The default frame id is the one expected of finger 1, so callers using it must build the decoder
// for finger 1.
core::FingertipSensorInfo info_of(const std::string& format_json,
                                  const std::string& frame = "index_tip_sensor_frame") {
  core::FingertipSensorInfo info;
  info.header.frame_id = frame;
  // Data frames in the decoding test must repeat this digest, or they are refused before a field
  // is read.
  info.digest = 0xC0FFEE01;
  info.format = format_json;
  return info;
}

// JSON has no NaN or infinity: a value of kBig in the format is written as 1e999, which reads
// as infinity in single precision.
constexpr float kBig = 12345.5f;

core::FingertipSensorInfo info_of(const RawFormat& format) {
  std::string text = core::codec::to_json_text(format);
  // The search may restart from the beginning each time, because the inserted text does not
  // contain the one searched for. It relies on the writer printing kBig as exactly "12345.5".
  for (auto at = text.find("12345.5"); at != std::string::npos; at = text.find("12345.5"))
    text.replace(at, 7, "1e999");
  return info_of(text);
}

TEST(FingertipDecoder, EveryLayoutCheckGivesItsText) {
  struct Row {
    const char* name;
    std::function<void(RawFormat&)> change;
    std::string error;
  };
  // Each row starts from the valid format, and its change must leave intact whatever is checked
  // earlier, or an earlier text would come back instead.
  const std::vector<Row> rows = {
      {"version 2", [](RawFormat& f) { f.v = 2; }, "unsupported fingertip format version 2"},
      {"encoding", [](RawFormat& f) { f.encoding = "grid"; },
       "unsupported fingertip encoding grid"},
      {"no points", [](RawFormat& f) { f.point_count = 0; },
       "fingertip point_count must be positive"},
      {"point stride 0", [](RawFormat& f) { f.point_stride = 0; },
       "fingertip point_stride must be positive"},
      {"aggregate stride 0", [](RawFormat& f) { f.aggregate_stride = 0; },
       "fingertip aggregate_stride must be positive"},
      {"f64",
       [](RawFormat& f) {
         f.point_fields[1] = {"fy", "f64", 2, 1.0f, std::nullopt};
       },
       "unsupported fingertip scalar type f64"},
      {"u16 at 7 of 8",
       [](RawFormat& f) {
         // A u16 at 7 needs bytes 7 and 8, but the last byte of the record is 7. In the next row
         // the offset is so large that adding the field's 2 bytes would wrap to 0, so a plain sum
         // compared with the stride would let it through.
         f.point_fields[2] = {"fz", "u16", 7, 1.0f, std::nullopt};
       },
       "field fz exceeds record stride 8"},
      {"offset near the largest",
       [](RawFormat& f) { f.point_fields[2].offset = std::numeric_limits<std::size_t>::max() - 1; },
       "field fz exceeds record stride 8"},
      {"duplicate",
       [](RawFormat& f) {
         // At offset 6 a u8 fits within the stride of 8, so the repeated name is the only fault.
         f.point_fields.push_back({"fx", "u8", 6, 1.0f, std::nullopt});
       },
       "duplicate fingertip field fx"},
      {"aggregate field past its stride", [](RawFormat& f) { f.aggregate_fields[3].offset = 13; },
       "field temperature exceeds record stride 13"},
      {"point fz missing", [](RawFormat& f) { f.point_fields.pop_back(); },
       "invalid point force field count"},
      {"aggregate fz missing",
       [](RawFormat& f) { f.aggregate_fields.erase(f.aggregate_fields.begin() + 2); },
       "invalid aggregate force field count"},
      {"N and normalized", [](RawFormat& f) { f.point_fields[0].unit = "N"; },
       "point force fields declare mixed units"},
      {"mN",
       [](RawFormat& f) {
         // Changed on all three fields, so that they agree with each other and the mixed-units
         // text does not apply.
         for (auto& p : f.point_fields) p.unit = "mN";
       },
       "unsupported point force unit mN"},
      {"aggregate in normalized", [](RawFormat& f) { f.aggregate_fields[1].unit = std::nullopt; },
       "aggregate force fields must use N"},
      {"kelvin", [](RawFormat& f) { f.aggregate_fields[3].unit = "K"; },
       "unsupported temperature unit K"},
      {"temperature without a unit",
       [](RawFormat& f) {
         // Aggregate fields take the format's default too, so it has to go before the temperature
         // can end up with no unit. The point fields then need their own N. The expected text ends
         // in a space, followed by the empty unit.
         f.unit = std::nullopt;
         for (auto& p : f.point_fields) p.unit = "N";
         f.aggregate_fields[3].unit = std::nullopt;
       },
       "unsupported temperature unit "},
      {"point bytes overflow",
       [](RawFormat& f) { f.point_count = std::numeric_limits<std::size_t>::max() / 4; },
       "fingertip point byte length overflow"},
      {"payload bytes overflow",
       [](RawFormat& f) {
         // The point bytes alone still fit: with a 64-bit size_t, (2^61 - 1) * 8 = 2^64 - 8. Only
         // adding the aggregate's stride overflows. The two position rows no longer match this
         // count, so the row also shows that the lengths are checked before the placement.
         f.point_count = std::numeric_limits<std::size_t>::max() / 8;
         f.aggregate_stride = std::numeric_limits<std::size_t>::max() - 1;
         f.aggregate_fields = {
             {"fx", "f32", 0, 1.0f, "N"}, {"fy", "f32", 4, 1.0f, "N"}, {"fz", "f32", 8, 1.0f, "N"}};
       },
       "fingertip payload byte length overflow"},
      {"no rpy",
       [](RawFormat& f) {
         // Both are removed to show that one message names all the missing parts, not just the
         // first.
         f.point_rpy.reset();
         f.base_rpy.reset();
       },
       "fingertip placement is unavailable; update the hand firmware (missing point_rpy, "
       "base_rpy)"},
      {"three positions",
       [](RawFormat& f) {
         f.positions->push_back({0, 0, 0});
       },
       "fingertip positions has 3 rows but point_count is 2"},
      {"one rpy", [](RawFormat& f) { f.point_rpy->pop_back(); },
       "fingertip point_rpy has 1 rows but point_count is 2"},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    RawFormat format = valid_format();
    row.change(format);
    auto built = build_fingertip_decoder(info_of(format), 1);
    // The assertion ends the whole test at the first layout that is wrongly accepted, so `error()`
    // is not read from a success.
    ASSERT_FALSE(built) << row.name;
    EXPECT_EQ(built.error(), row.error) << row.name;
  }
}

TEST(FingertipDecoder, NonFiniteNumbersNeverGetPastTheJsonReader) {
  // JSON has no NaN or infinity, and the reader refuses 1e999 as out of range, so the
  // non-finite checks of the placement are met by the JSON error first.
  const std::vector<std::function<void(RawFormat&)>> changes = {
      [](RawFormat& f) { f.point_fields[1].scale = kBig; },
      [](RawFormat& f) { (*f.base_xyz)[2] = kBig; }, [](RawFormat& f) { (*f.base_rpy)[0] = kBig; },
      [](RawFormat& f) { (*f.positions)[1][0] = kBig; },
      [](RawFormat& f) { (*f.point_rpy)[1][2] = kBig; }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    RawFormat format = valid_format();
    changes[i](format);
    auto built = build_fingertip_decoder(info_of(format), 1);
    ASSERT_FALSE(built) << i;
    // Only the beginning is compared; what follows it is the JSON reader's own detail.
    EXPECT_TRUE(built.error().starts_with("invalid fingertip format JSON: number out of range"))
        << built.error();
  }
}

TEST(FingertipDecoder, TheFieldTableChecksTheTypeBeforeTheScale) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The table is built directly here, since a NaN scale cannot arrive through JSON. This field has
  // two faults, and the type is the one reported.
  auto type_first =
      build_fingertip_field_table({{"fx", "f64", 0, nan, std::nullopt}}, 8, std::nullopt);
  ASSERT_FALSE(type_first);
  EXPECT_EQ(type_first.error(), "unsupported fingertip scalar type f64");
  // The same NaN with a known type now reaches the scale check.
  auto scale = build_fingertip_field_table({{"fx", "u8", 0, nan, std::nullopt}}, 8, std::nullopt);
  ASSERT_FALSE(scale);
  EXPECT_EQ(scale.error(), "field fx has non-finite scale");
  // With neither a unit of its own nor a default, "fy" gets the empty text rather than an error;
  // refusing it is left to the later unit checks.
  auto units = build_fingertip_field_table(
      {{"fx", "u8", 0, 1.0f, "N"}, {"fy", "u8", 1, 1.0f, std::nullopt}}, 8, std::nullopt);
  ASSERT_TRUE(units);
  EXPECT_EQ(units->at("fx").unit, "N");
  EXPECT_EQ(units->at("fy").unit, "");
}

TEST(FingertipDecoder, TheFrameIdIsCheckedBeforeTheJsonAndBadJsonHasItsContext) {
  // Both the frame id and the JSON are bad, so the text tells which is looked at first.
  auto wrong = build_fingertip_decoder(info_of("not json", "thumb_tip_sensor_frame"), 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "index fingertip metadata uses unexpected frame_id thumb_tip_sensor_frame");
  auto bad = build_fingertip_decoder(info_of("{\"v\":1,"), 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid fingertip format JSON: ")) << bad.error();
}

TEST(FingertipDecoder, AcceptedLayoutsAndThePlacement) {
  // A u16 ending exactly at the stride, a temperature in "C".
  RawFormat edge = valid_format();
  // 6 + 2 = 8 is just allowed; one byte further, at 7, is refused in the table of errors above.
  edge.point_fields[2] = {"fz", "u16", 6, 1.0f, std::nullopt};
  edge.aggregate_fields[3].unit = "C";
  ASSERT_TRUE(build_fingertip_decoder(info_of(edge), 1));

  auto built = build_fingertip_decoder(info_of(valid_format()), 1);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->payload_length, 2u * 8u + 13u);
  EXPECT_EQ(built->force_unit, PointForceUnit::Normalized);
  EXPECT_EQ(built->point_fields.at("fx").unit, "normalized");  // the format's default unit
  // The pose is indexed by column first: column 3 holds the translation, and its third entry is
  // the z of `base_xyz`.
  EXPECT_FLOAT_EQ(built->base_pose[3][2], 0.01f);
  ASSERT_EQ(built->point_rotations.size(), 2u);
  // Quaternions are stored as x, y, z, w. A yaw of 0.5 gives half-angle terms, so z = sin(0.25),
  // about 0.247, and w = cos(0.25), about 0.969.
  EXPECT_NEAR(built->point_rotations[1][2], std::sin(0.25f), 1e-6f);  // yaw 0.5 about z
  EXPECT_NEAR(built->point_rotations[1][3], std::cos(0.25f), 1e-6f);
}

// Builds a payload in the layout of `valid_format`; its offsets are written out by hand and must
// change along with that format.
std::vector<std::uint8_t> payload_of(const std::vector<std::int16_t>& point_values,
                                     std::array<float, 3> total, std::uint8_t temperature) {
  // 29 = 2 * 8 + 13. Bytes 6, 7, 14 and 15 are the points' padding and stay zero.
  std::vector<std::uint8_t> out(29, 0);
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Made unsigned before it is split into bytes, low byte first: -32768 becomes 0x8000 and is
      // stored as 00 80.
      const auto v = static_cast<std::uint16_t>(point_values[p * 3 + axis]);
      out[p * 8 + axis * 2] = static_cast<std::uint8_t>(v & 0xFF);
      out[p * 8 + axis * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  // The aggregate starts at 16, right after the two points, so its floats lie at 16, 20 and 24 and
  // the temperature at 28.
  for (std::size_t axis = 0; axis < 3; ++axis)
    std::memcpy(out.data() + 16 + axis * 4, &total[axis], 4);
  out[28] = temperature;
  return out;
}

TEST(FingertipDecoder, FramesDecodeOrFailOnDigestLengthAndNonFiniteValues) {
  auto decoder = build_fingertip_decoder(info_of(valid_format()), 1);
  ASSERT_TRUE(decoder) << decoder.error();
  core::FingertipSensorData data;
  data.header.seq = 7;
  data.header.timestamp_us = 123;
  data.info_digest = 0xC0FFEE01;
  // The smallest i16 is among the values to show that the sign survives: -32768 * 0.5 = -16384.
  data.data = payload_of({-32768, 2, 4, 6, -8, 10}, {1.5f, -2.0f, 3.25f}, 36);
  auto frame = decode_fingertip_frame(*decoder, data);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->forces.size(), 2u);
  EXPECT_EQ(frame->forces[0], (Vec3{-16384.0f, 1.0f, 2.0f}));
  EXPECT_EQ(frame->forces[1], (Vec3{3.0f, -4.0f, 5.0f}));
  // Taken from the aggregate record, not added up from the points, whose sum would be (-16381, -3,
  // 7).
  EXPECT_EQ(frame->resultant, (Vec3{1.5f, -2.0f, 3.25f}));
  EXPECT_EQ(frame->temperature, 36.0f);
  EXPECT_EQ(frame->seq, 7u);
  EXPECT_EQ(frame->timestamp_us, 123u);

  core::FingertipSensorData other = data;
  // A short value, so that the text also shows the padding to eight hex digits.
  other.info_digest = 0xAB;
  auto changed = decode_fingertip_frame(*decoder, other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "fingertip metadata digest changed: frame=0x000000AB, decoder=0xC0FFEE01");

  core::FingertipSensorData shorter = data;
  // Drops the temperature byte, leaving 28 of 29; the digest still matches, so the length check is
  // reached.
  shorter.data.pop_back();
  auto cut = decode_fingertip_frame(*decoder, shorter);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "fingertip payload length 28 does not match metadata length 29");

  core::FingertipSensorData nan = data;
  const float q = std::numeric_limits<float>::quiet_NaN();
  // Offset 20 is the aggregate's "fy". Digest and length remain right, so the value itself is what
  // fails, and one such value refuses the whole frame.
  std::memcpy(nan.data.data() + 20, &q, 4);
  auto refused = decode_fingertip_frame(*decoder, nan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fingertip field decoded to a non-finite value");
}

}  // namespace
}  // namespace ovix::cli::viz

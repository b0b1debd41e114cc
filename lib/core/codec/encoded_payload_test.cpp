/*
 * Checks how the encoding byte picks a decoder and how each decoder's failure is worded. Records,
 * a primitive and lists go through the compact, JSON and raw branches, and the raw form is also
 * called directly. Full messages are compared where this layer fixes the wording; where the reason
 * comes from a lower reader, the prefix alone is checked.
 */
#include "core/codec/encoded_payload.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/codec/json_write.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/schema/types.hpp"
#include "support/bytes.hpp"

namespace ovix::core::codec {
namespace {

using test::byte_view;

TEST(EncodedPayload, CompactJsonAndRefusedLeBytes) {
  EXPECT_EQ(decode_encoded_payload<TactileFrame>({}, 0).error(),
            "Failed to deserialize ovix_core::schemas::generated::tactile_frame::TactileFrame: Hit "
            "the end of buffer, expected more data");
  // Anything but 0 and 1 ends in the raw branch, so the empty payload brings a refusal of the type
  // and not an end-of-buffer error.
  for (std::uint8_t encoding : {2, 7}) {
    EXPECT_EQ(decode_encoded_payload<EmfPoseArray>({}, encoding).error(),
              "Failed to deserialize ovix_core::schemas::generated::emf_pose_array::EmfPoseArray "
              "from LE bytes: ovix_core::schemas::generated::emf_pose_array::EmfPoseArray does not "
              "support le_bytes deserialization");
  }

  ImuData imu{};
  imu.header = {3, 1700, "imu"};
  imu.orientation.w = 1.0;
  imu.linear_acceleration.z = 9.81;
  std::vector<std::uint8_t> bytes = compact_to_bytes(imu);
  // Copied before the extra bytes are appended, since it is the reference for both decodes below.
  // Comparing encoded bytes checks all encoded fields at once, down to the last bit of 9.81.
  const std::vector<std::uint8_t> exact = bytes;
  bytes.insert(bytes.end(), {1, 2, 3});
  auto with_rest = decode_encoded_payload<ImuData>(bytes, 0);
  ASSERT_TRUE(with_rest) << with_rest.error();
  EXPECT_EQ(compact_to_bytes(*with_rest), exact);

  const std::string text = to_json_text(imu);
  auto from_json = decode_encoded_payload<ImuData>(byte_view(text), 1);
  ASSERT_TRUE(from_json) << from_json.error();
  EXPECT_EQ(compact_to_bytes(*from_json), exact);
  const std::string two = text + " " + text;
  // The second value starts after the first text and one space, hence size + 2 in columns counted
  // from 1. The space itself is allowed.
  EXPECT_EQ(decode_encoded_payload<ImuData>(byte_view(two), 1).error(),
            "Failed to deserialize ovix_core::schemas::generated::imu_data::ImuData from JSON: "
            "trailing characters at line 1 column " +
                std::to_string(text.size() + 2));
  EXPECT_EQ(decode_encoded_payload<std::int32_t>(byte_view("7"), 1).value(), 7);
}

TEST(EncodedPayload, ListsOfF64) {
  EXPECT_TRUE(decode_encoded_payload<std::vector<double>>(byte_view("[]"), 1)->empty());
  // An integer literal is accepted as a list element and becomes 2.0.
  EXPECT_EQ(*decode_encoded_payload<std::vector<double>>(byte_view("[1.5, 2]"), 1),
            (std::vector<double>{1.5, 2.0}));
  // The result is kept in a variable because the reference on the next line points into it; taken
  // from a temporary, it could dangle.
  const auto from_bad_json = decode_encoded_payload<std::vector<double>>(byte_view("{"), 1);
  const std::string& not_json = from_bad_json.error();
  EXPECT_TRUE(not_json.starts_with("Failed to deserialize Vec<f64> from JSON: ")) << not_json;
  for (std::uint8_t encoding : {2, 3, 255}) {
    EXPECT_EQ(decode_encoded_payload<std::vector<double>>({}, encoding).error(),
              "Failed to deserialize Vec<f64> from LE bytes: Vec<f64> does not support le_bytes "
              "deserialization");
  }
  // Even an empty list has a count byte in the compact form, so no bytes at all is a failure and
  // not an empty list.
  const auto from_empty = decode_encoded_payload<std::vector<double>>({}, 0);
  const std::string& empty = from_empty.error();
  EXPECT_TRUE(empty.starts_with("Failed to deserialize Vec<f64>: ")) << empty;
}

// The byte vector alone has a raw form: its bytes, unchanged, both ways.
TEST(LeBytes, OnlyTheByteVectorHasARawForm) {
  const std::vector<std::uint8_t> bytes{0, 255, 7};
  EXPECT_EQ(*decode_encoded_payload<std::vector<std::uint8_t>>(bytes, 2), bytes);
  EXPECT_EQ(*le_bytes_encode(bytes), bytes);
  // The element type decides, not the container: a list of 16-bit numbers is refused although it
  // is also a vector.
  EXPECT_EQ(le_bytes_encode(std::vector<std::uint16_t>{1}).error(),
            "Vec<u16> does not support le_bytes serialization");
  EXPECT_EQ(le_bytes_decode<HwVersion>(bytes).error(),
            "ovix_core::schemas::generated::hw_version::HwVersion does not support le_bytes "
            "deserialization");
}

// Messages use the schema's names, such as i32 and f64, not the C++ ones, so their text does not
// depend on the compiler.
TEST(LeBytes, PrimitivesAreNamedByTheirSchemaTypeNames) {
  EXPECT_EQ(le_bytes_unsupported<std::int32_t>(), "i32 does not support le_bytes serialization");
  EXPECT_EQ(le_bytes_unsupported<double>(), "f64 does not support le_bytes serialization");
  EXPECT_EQ(le_bytes_unsupported<DiagFrame>(),
            "ovix_core::schemas::generated::diag_frame::DiagFrame does not support le_bytes "
            "serialization");
  // The module part keeps 0entry in one piece: no underscore is put between a digit and the
  // capital after it.
  EXPECT_EQ(le_bytes_unsupported<FbDiagL2_0Entry>(),
            "ovix_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry does not support "
            "le_bytes serialization");
}

}  // namespace
}  // namespace ovix::core::codec

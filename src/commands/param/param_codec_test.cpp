#include "commands/param/param_codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "commands/param/param_schema.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/json.hpp"

namespace ovix::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::json_value;

std::string decoded_text(core::SchemaId id, const Bytes& payload) {
  auto value = decode_payload_by_schema(id, payload);
  if (!value) return "error: " + std::string(value.error().message());
  return base::json::to_compact(*value);
}

// The member list as the command line's dispatch defines it: every id the type table names,
// except the firmware-transfer messages, the telemetry records and the example output.
TEST(ParamCodec, TheMembersAreExactlyTheDispatchList) {
  const std::set<core::SchemaId> outside = {0x0107, 0x0108, 0x0109, 0x0158, 0x0159, 0x0168, 0x9001};
  for (unsigned wide = 0; wide <= 0xFFFF; ++wide) {
    const auto id = static_cast<core::SchemaId>(wide);
    const bool listed = core::visit_schema(id, [](auto) {});
    ASSERT_EQ(cli_schema_member(id), listed && !outside.contains(id)) << id;
  }
}

TEST(ParamCodec, IdsWithoutMemberTakeTheUnknownExitBothWays) {
  for (const core::SchemaId id : {0, 13, 14, 15, 16, 263, 264, 265, 268, 344, 345, 360, 0x9001}) {
    const auto decoded = decode_payload_by_schema(id, Bytes{1, 2, 3});
    ASSERT_FALSE(decoded) << id;
    EXPECT_EQ(decoded.error().kind.index(), 0u) << id;
    const auto encoded = encode_value_by_schema(id, base::json::Value(1));
    ASSERT_FALSE(encoded) << id;
    EXPECT_EQ(encoded.error().message(), "message type not recognized by this CLI") << id;
    EXPECT_EQ(payload_decoder_for(id), nullptr) << id;
  }
}

TEST(ParamCodec, DecodesPayloads) {
  struct Case {
    core::SchemaId id;
    Bytes payload;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // One-byte types take the first byte; further bytes are ignored.
      {1, {200, 7, 9}, "200"},
      {5, {0xFF}, "-1"},
      {11, {1}, "true"},
      {2, {0xAC, 0x02}, "300"},
      {12, {3, 'a', 'b', 'c'}, "\"abc\""},
      {20, core::compact_to_bytes(std::vector<float>{0.5F, -1.0F}), "[0.5,-1.0]"},
      // A record's members come out sorted by name: path before hz would be declaration order.
      {548, core::compact_to_bytes(core::RateRequest{"imu", 100}), "{\"hz\":100,\"path\":\"imu\"}"},
      // Trailing bytes after a complete value are ignored.
      {283, {1, 2, 3, 99, 98}, "{\"major\":1,\"minor\":2,\"patch\":3}"},
      // Not-finite floats are null.
      {9, core::compact_to_bytes(std::numeric_limits<float>::infinity()), "null"},
      {10, core::compact_to_bytes(std::numeric_limits<double>::quiet_NaN()), "null"},
      // Failures.
      {1, {}, "error: failed to parse data"},
      {283, {1, 2}, "error: failed to parse data"},
      {11, {2}, "error: failed to parse data"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded_text(c.id, c.payload), c.expected) << c.id;
}

TEST(ParamCodec, EmptyOneBytePayloadIsABinaryFailureWithItsCause) {
  const auto decoded = decode_payload_by_schema(1, Bytes{});
  ASSERT_FALSE(decoded);
  ASSERT_EQ(decoded.error().kind.index(), 1u);
  EXPECT_EQ(decoded.error().source_text(), "Hit the end of buffer, expected more data");
}

TEST(ParamCodec, EncodesValuesAndRefusesWhatDoesNotMatch) {
  struct Case {
    core::SchemaId id;
    std::string value;
    std::optional<Bytes> expected;  // none: a `Json` refusal
  };
  const std::vector<Case> cases = {
      {2, "50002", core::compact_to_bytes(std::uint16_t{50002})},
      {12, "\"192.168.1.108\"", core::compact_to_bytes(std::string("192.168.1.108"))},
      {18, "[1,2]", core::compact_to_bytes(std::vector<std::uint16_t>{1, 2})},
      {272, "{\"kp\":1.5,\"kd\":0.25}", core::compact_to_bytes(core::MitParam{1.5F, 0.25F})},
      {272, "[1.5,0.25]", core::compact_to_bytes(core::MitParam{1.5F, 0.25F})},
      {11, "true", Bytes{1}},
      {2, "-1", std::nullopt},            // out of range
      {2, "65536", std::nullopt},         // out of range
      {2, "\"1\"", std::nullopt},         // text for a number: no conversion
      {2, "1.5", std::nullopt},           // a fraction for an integer
      {12, "123", std::nullopt},          // a number for a text
      {11, "1", std::nullopt},            // a number for a boolean
      {272, "{\"kp\":1}", std::nullopt},  // missing field
      {9, "1e39", std::nullopt},          // beyond f32: would be +inf
      {9, "-1e39", std::nullopt},
      {10, "1e309", std::nullopt},  // beyond f64
      {272, "{\"kp\":1e39,\"kd\":0}", std::nullopt},
      {20, "[0,3.5e38]", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto encoded = encode_value_by_schema(c.id, json_value(c.value));
    if (c.expected) {
      ASSERT_TRUE(encoded) << c.value << ": " << encoded.error().source_text();
      EXPECT_EQ(*encoded, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(encoded) << c.value;
      EXPECT_EQ(encoded.error().message(), "value does not match the expected type") << c.value;
    }
  }
}

TEST(ParamCodec, TheInfinityRefusalSaysWhy) {
  const auto encoded = encode_value_by_schema(9, json_value("1e39"));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().source_text(), kInfiniteFloatMessage);
  // The largest finite f32 still passes.
  EXPECT_TRUE(encode_value_by_schema(9, json_value("3.4028234e38")));
}

TEST(ParamCodec, EveryMemberRoundTripsItsDefaultValue) {
  // Encoding the JSON of a decoded default value gives the same bytes back: the two directions
  // pick the same type for every id.
  core::for_each_type(core::SchemaTypes{}, [&]<class T>(core::TypeTag<T>) {
    if constexpr (CliSchemaTraits<T>::member) {
      const core::SchemaId id = core::schema_id_of<T>;
      const Bytes bytes = core::compact_to_bytes(T{});
      const auto value = decode_payload_by_schema(id, bytes);
      ASSERT_TRUE(value) << id;
      const auto again = encode_value_by_schema(id, *value);
      ASSERT_TRUE(again) << id << ": " << again.error().source_text();
      EXPECT_EQ(*again, bytes) << id;
    }
  });
}

}  // namespace
}  // namespace ovix::cli

#include "client/typed/payload_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/testing/log_capture.hpp"
#include "core/codec/json_write.hpp"
#include "core/codec/le_bytes.hpp"
#include "core/compact/compact.hpp"
#include "core/schema/types.hpp"
#include "support/bytes.hpp"

namespace ovix::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::bytes_of;
using test::text_of;

constexpr std::string_view kStream = "ovix_client::stream";

// One type's typed codec, type-erased, and its default value's bytes by the core codecs: built
// once per type, checked by one routine for all of them.
struct TypeOps {
  std::string name;
  bool byte_vector;
  Bytes value;  // the value itself (the byte vector only)
  Bytes compact;
  std::string json_text;
  /// `encode_stream_payload` of the default value.
  Result<Bytes, ClientError> (*encode)(std::uint8_t format);
  /// `decode_stream_payload`, as the decoded value's compact bytes; for the byte vector in a
  /// raw form, the bytes as decoded.
  Result<Bytes, ClientError> (*decode)(const Bytes& payload, std::uint8_t format);
};

template <class T>
Result<Bytes, ClientError> encoded_default(std::uint8_t format) {
  return encode_stream_payload(T{}, format);
}

template <class T>
Result<Bytes, ClientError> decoded_bytes(const Bytes& payload, std::uint8_t format) {
  auto decoded = decode_stream_payload<T>(payload, format);
  if (!decoded) return fail(decoded.error());
  if constexpr (std::is_same_v<T, Bytes>) {
    if (format > 1) return *decoded;
  }
  return core::compact_to_bytes(*decoded);
}

template <class T>
TypeOps type_ops() {
  const T value{};
  Bytes raw;
  if constexpr (std::is_same_v<T, Bytes>) raw = value;
  return {core::codec::le_bytes_type_name<T>(),
          std::is_same_v<T, Bytes>,
          raw,
          core::compact_to_bytes(value),
          core::codec::to_json_text(value),
          &encoded_default<T>,
          &decoded_bytes<T>};
}

void check_every_format(const TypeOps& t) {
  SCOPED_TRACE(t.name);
  auto encoded = t.encode(0);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(*encoded, t.compact);
  auto decoded = t.decode(t.compact, 0);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, t.compact);

  auto json = t.encode(1);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(text_of(*json), t.json_text);
  auto from_json = t.decode(*json, 1);
  ASSERT_TRUE(from_json) << text_of(*json);
  EXPECT_EQ(*from_json, t.compact);

  for (std::uint8_t raw_format : {2, 3, 255}) {
    auto raw = t.encode(raw_format);
    auto back = t.decode(t.compact, raw_format);
    if (t.byte_vector) {
      ASSERT_TRUE(raw && back);
      EXPECT_EQ(*raw, t.value);
      EXPECT_EQ(*back, t.compact);
    } else {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error(), ClientError::serialize_error());
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error(), ClientError::deserialize_error());
    }
  }
}

// Every type of the table in the three formats: compact and JSON give the core codecs' bytes
// and read them back; the raw form is the byte vector's alone.
TEST(TypedPayloadCodec, EveryTypeInEveryFormat) {
  std::vector<TypeOps> types;
  core::for_each_type(core::SchemaTypes{},
                      [&](auto tag) { types.push_back(type_ops<typename decltype(tag)::type>()); });
  for (const TypeOps& t : types) check_every_format(t);
}

TEST(TypedPayloadCodec, RawRefusalsAreLoggedAtDebugWithTheTypeName) {
  testing::LogCapture logs;
  EXPECT_FALSE(encode_stream_payload(std::int8_t{-1}, 2));
  EXPECT_FALSE(decode_stream_payload<core::HwVersion>(Bytes{}, 3));
  EXPECT_FALSE(decode_stream_payload<core::ImuData>(bytes_of("{} x"), 1));
  EXPECT_FALSE(decode_stream_payload<core::ImuData>(Bytes{}, 0));    // never logged
  EXPECT_FALSE(encode_stream_payload(std::vector<double>(512), 0));  // never logged
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u) << logs.all();
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, base::log::Level::Debug);
    EXPECT_EQ(l.target, kStream);
  }
  EXPECT_EQ(lines[0].message,
            "LE bytes serialize error: i8 does not support le_bytes serialization");
  EXPECT_EQ(lines[1].message,
            "LE bytes deserialize error: ovix_core::schemas::generated::hw_version::HwVersion does "
            "not support le_bytes deserialization");
  EXPECT_TRUE(lines[2].message.starts_with("JSON deserialize error: ")) << lines[2].message;
}

TEST(TypedPayloadCodec, NothingIsLoggedBelowDebug) {
  testing::LogCapture logs;
  base::log::set_max_level(base::log::Level::Info);
  EXPECT_FALSE(encode_stream_payload(std::int8_t{-1}, 2));
  EXPECT_FALSE(decode_stream_payload<core::ImuData>(bytes_of("[1"), 1));
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// The types written straight into the buffer give the compact codec's bytes.
TEST(TypedPayloadCodec, FixedSizeFormsMatchTheCompactCodec) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto check = [](const auto& value, const Bytes& expected) {
    auto encoded = encode_stream_payload(value, 0);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, expected);
    EXPECT_EQ(*encoded, core::compact_to_bytes(value));
  };
  check(std::int8_t{-128}, {0x80});
  check(std::int8_t{5}, {0x05});
  check(1.5, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
  check(nan, core::compact_to_bytes(nan));
  check(-std::numeric_limits<double>::infinity(), {0, 0, 0, 0, 0, 0, 0xF0, 0xFF});
  check(core::TorqueCmd{1.5f}, {0x00, 0x00, 0xC0, 0x3F});
  check(core::CurrentCmd{-2.0f}, {0x00, 0x00, 0x00, 0xC0});
  check(core::PositionCmd{0.25f}, {0x00, 0x00, 0x80, 0x3E});
  check(core::VelocityCmd{-0.0f}, {0x00, 0x00, 0x00, 0x80});
  check(core::CarryCountEntry{3, 250}, {0x03, 0xFA});
}

TEST(TypedPayloadCodec, JsonForms) {
  struct Case {
    Bytes encoded;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {*encode_stream_payload(core::TorqueCmd{1.5f}, 1), R"({"iq_a_sv":1.5})"},
      {*encode_stream_payload(std::int8_t{-128}, 1), "-128"},
      {*encode_stream_payload(std::uint64_t{18446744073709551615u}, 1), "18446744073709551615"},
      {*encode_stream_payload(2.0, 1), "2.0"},
      {*encode_stream_payload(inf, 1), "null"},
      {*encode_stream_payload(std::nan(""), 1), "null"},
      {*encode_stream_payload(std::vector<double>{}, 1), "[]"},
      {*encode_stream_payload(true, 1), "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(c.encoded), c.expected);
  EXPECT_EQ(*encode_stream_payload(std::vector<double>{}, 0), Bytes{0x00});
}

TEST(TypedPayloadCodec, CompactScratchHoldsAtMost4096Bytes) {
  // 2 bytes of length, then 8 per element.
  auto fits = encode_stream_payload(std::vector<double>(511, 1.0), 0);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 4090u);
  EXPECT_EQ(encode_stream_payload(std::vector<double>(512, 1.0), 0).error(),
            ClientError::serialize_error());
  // A 2-byte length and 4094 bytes fill the buffer exactly.
  EXPECT_EQ(encode_stream_payload(Bytes(4094, 7), 0)->size(), 4096u);
  EXPECT_EQ(encode_stream_payload(Bytes(4095, 7), 0).error(), ClientError::serialize_error());
}

// The compact form written into a caller's buffer honours the same 4096 bytes, however large
// the buffer, and a buffer too small for a form is a serialize error.
TEST(TypedPayloadCodec, CompactFormIntoACallersBuffer) {
  struct Case {
    Bytes value;
    std::size_t room;
    std::optional<std::size_t> written;
  };
  const Case cases[] = {
      {Bytes(4094, 7), 8192, 4096},
      {Bytes(4095, 7), 8192, std::nullopt},
      {Bytes(3, 7), 4, 4},
      {Bytes(3, 7), 3, std::nullopt},
      {Bytes{}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value.size() << " bytes into " << c.room);
    Bytes out(c.room, 0xEE);
    auto written = encode_compact_payload(c.value, std::span<std::uint8_t>(out));
    if (!c.written) {
      EXPECT_EQ(written.error(), ClientError::serialize_error());
      continue;
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, *c.written);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written)),
              core::compact_to_bytes(c.value));
  }
  Bytes room(4);
  EXPECT_EQ(encode_compact_payload(core::TorqueCmd{1.5f}, std::span<std::uint8_t>(room.data(), 3))
                .error(),
            ClientError::serialize_error());
  ASSERT_EQ(*encode_compact_payload(core::TorqueCmd{1.5f}, std::span<std::uint8_t>(room)), 4u);
  EXPECT_EQ(room, (Bytes{0x00, 0x00, 0xC0, 0x3F}));
}

// A joint command as it goes on the wire: the sequence number as a varint, then three
// little-endian floats per joint for all 20 joints, no length; written into a buffer or a
// vector of its own.
TEST(TypedPayloadCodec, AJointCommandInItsWireBytes) {
  core::JointCommandFrame frame;
  frame.seq = 300;
  frame.joints[0].position = 1.0f;
  frame.joints[7].velocity = 0.5f;
  frame.joints[19].effort = -2.5f;
  Bytes expected{0xAC, 0x02};
  expected.resize(2 + 20 * 12, 0);
  const auto put = [&](std::size_t joint, std::size_t field,
                       std::initializer_list<std::uint8_t> le) {
    std::copy(le.begin(), le.end(),
              expected.begin() + static_cast<std::ptrdiff_t>(2 + joint * 12 + field * 4));
  };
  put(0, 0, {0x00, 0x00, 0x80, 0x3F});
  put(7, 1, {0x00, 0x00, 0x00, 0x3F});
  put(19, 2, {0x00, 0x00, 0x20, 0xC0});

  EXPECT_EQ(*encode_stream_payload(frame, 0), expected);
  std::array<std::uint8_t, kPayloadScratchBytes> buffer{};
  auto written = encode_compact_payload(frame, std::span<std::uint8_t>(buffer));
  ASSERT_TRUE(written);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*written)),
            expected);
}

TEST(TypedPayloadCodec, DecodingRules) {
  // Compact: bytes after a complete value are ignored; an empty or truncated payload fails.
  EXPECT_EQ(*decode_stream_payload<std::int8_t>(Bytes{0xFF, 0x01, 0x02}, 0), -1);
  EXPECT_EQ(*decode_stream_payload<std::uint8_t>(Bytes{0x07, 0x09}, 0), 7);
  for (const Bytes& payload : {Bytes{}, Bytes{0x03, 0x00}}) {
    EXPECT_EQ(decode_stream_payload<std::vector<std::uint16_t>>(payload, 0).error(),
              ClientError::deserialize_error());
  }
  EXPECT_FALSE(decode_stream_payload<std::int8_t>(Bytes{}, 0));
  EXPECT_FALSE(decode_stream_payload<bool>(Bytes{}, 0));
  EXPECT_FALSE(decode_stream_payload<std::string>(Bytes{}, 0));
  EXPECT_FALSE(decode_binary_payload<bool>(Bytes{2}));
  EXPECT_EQ(decode_binary_payload<std::vector<double>>(Bytes{}).error(), BinaryDecodeError{});

  // JSON: blanks after the value are fine, anything else is not; wrong types and deep nesting
  // fail.
  EXPECT_EQ(*decode_stream_payload<std::vector<double>>(bytes_of("[1.5, 2] \n"), 1),
            (std::vector<double>{1.5, 2.0}));
  EXPECT_TRUE(decode_stream_payload<std::vector<double>>(bytes_of("[]"), 1)->empty());
  const char* bad_json[] = {"[1.5] x", "[\"a\"]", "{}", "", "null"};
  for (const char* text : bad_json) {
    EXPECT_FALSE(decode_stream_payload<std::vector<double>>(bytes_of(text), 1)) << text;
  }
  EXPECT_FALSE(decode_stream_payload<float>(bytes_of("null"), 1));
  EXPECT_FALSE(decode_stream_payload<core::ImuData>(bytes_of(std::string(200, '[')), 1));
  EXPECT_EQ(decode_stream_payload<core::TorqueCmd>(bytes_of(R"({"iq_a_sv":1.5})"), 1)->iq_a_sv,
            1.5f);
}

}  // namespace
}  // namespace ovix::client

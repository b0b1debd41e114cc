/*
 * Pins down the wire bytes and error texts of the compact codec by comparing encoded values with
 * literal bytes and feeding damaged input to the decoders. Small local types stand for the shapes
 * the format treats differently: an optional, an enum, a record without fields, and a fixed array
 * beside a list. Expected bytes mostly go through encoded(), which also makes the span, vector and
 * assigning encoders agree. Expected failures mostly go through decode_error(), which turns a
 * decode result into text. Later tests cover full buffers, runs of fixed-width numbers, the frame
 * layer's error mapping and round trips of message types.
 */
#include "core/compact/compact.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "core/compact/compact_impl.hpp"  // instantiates the codec for the test-local types
#include "core/schema/types.hpp"

namespace ovix::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The enumerators travel as varint indexes 0, 1 and 2, so 3 is the smallest index that decodes as
// a number yet names no value.
enum class Mode : std::uint32_t { Idle, Run, Stop };
OVIX_ENUM(Mode, Idle, Run, Stop);

struct WithOption {
  std::optional<std::uint32_t> value;
};
OVIX_FIELDS(WithOption, value);

// The field after the enum lets tests supply a complete record, so a bad index is reported for
// itself and not hidden by missing data.
struct WithEnum {
  Mode mode = Mode::Idle;
  std::uint8_t tail = 0;
};
OVIX_FIELDS(WithEnum, mode, tail);

// Encodes to zero bytes, which makes a list of these the one case here where decoding elements
// can't run out of input.
struct Empty {};
OVIX_FIELDS(Empty);

// Fields are written in the order listed in OVIX_FIELDS: four raw bytes without a count, then the
// count of the list.
struct Blob {
  std::array<std::uint8_t, 4> raw{};
  std::vector<Empty> empties;
};
OVIX_FIELDS(Blob, raw, empties);

// Encodes a value and checks on the way that every encoding route gives the same bytes. The fixed
// buffer holds 64 bytes, so a value passed here must encode to no more than that.
template <class T>
Bytes encoded(const T& value) {
  Bytes fixed(64);
  auto n = compact_encode(value, fixed);
  EXPECT_TRUE(n);
  fixed.resize(n.value_or(0));
  // A failed span encoding was cut to zero length above, so it shows up here as a mismatch as
  // well.
  EXPECT_EQ(fixed, compact_to_bytes(value)) << "span and vector encodings differ";
  // Assigned over storage with no room, too little and plenty, each holding other bytes.
  for (Bytes into : {Bytes{}, Bytes(1, 0xEE), Bytes(200, 0xEE)}) {
    const std::size_t held = into.size();
    // Old contents must be replaced, not appended to: with 200 bytes held, the result still has to
    // shrink to the encoded length.
    compact_assign(value, into);
    EXPECT_EQ(into, fixed) << "assigned over " << held << " bytes";
  }
  return fixed;
}

// Gives the error text, or "decoded" on success, so tables can state both outcomes as strings.
// Bytes left over after the value don't count as a failure.
template <class T>
std::string decode_error(const Bytes& bytes) {
  auto decoded = compact_decode<T>(bytes);
  return decoded ? std::string("decoded") : std::string(to_string(decoded.error()));
}

TEST(Compact, EncodesTheDocumentedExamples) {
  // Varints carry seven bits per byte, lowest first, with the top bit set while more follow: 300
  // is 2 * 128 + 44, so 0x2C with the top bit gives 0xAC, then 0x02.
  EXPECT_EQ(encoded(std::uint16_t{300}), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(encoded(std::uint16_t{65535}), (Bytes{0xFF, 0xFF, 0x03}));
  EXPECT_EQ(encoded(std::uint32_t{4294967295u}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  // Signed integers are zigzagged before the varint: -3 becomes 5, and 300 becomes 600, which is 4
  // * 128 + 88, giving 0xD8 0x04.
  EXPECT_EQ(encoded(std::int16_t{-3}), (Bytes{0x05}));
  EXPECT_EQ(encoded(std::int16_t{300}), (Bytes{0xD8, 0x04}));
  EXPECT_EQ(encoded(1.5f), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
  // Fields follow each other without names or padding: 1, then 300 as two bytes, then the text
  // length 4 and its four characters.
  EXPECT_EQ(encoded(FrameHeader{1, 300, "hand"}),
            (Bytes{0x01, 0xAC, 0x02, 0x04, 0x68, 0x61, 0x6E, 0x64}));
  EXPECT_EQ(encoded(WithOption{}), (Bytes{0x00}));
  EXPECT_EQ(encoded(WithOption{60}), (Bytes{0x01, 0x3C}));
  EXPECT_EQ(encoded(std::vector<float>{}), (Bytes{0x00}));
  EXPECT_EQ(encoded(std::uint64_t{0}), (Bytes{0x00}));
}

// Zigzag interleaves the signs so that small magnitudes stay short: 0, -1, 1, -2, 2 map to 0
// through 4. The minimum of a type maps to the largest unsigned value of its width, so for 32 bits
// it fills all five bytes.
TEST(Compact, ZigzagOrder) {
  const std::pair<std::int32_t, Bytes> rows[] = {
      {0, {0x00}}, {-1, {0x01}},
      {1, {0x02}}, {-2, {0x03}},
      {2, {0x04}}, {std::numeric_limits<std::int32_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [value, bytes] : rows) {
    EXPECT_EQ(encoded(value), bytes) << value;
    EXPECT_EQ(compact_decode<std::int32_t>(bytes).value(), value);
  }
  EXPECT_EQ(compact_decode<std::int64_t>(encoded(std::numeric_limits<std::int64_t>::min())).value(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(compact_decode<std::int16_t>(encoded(std::int16_t{-32768})).value(), -32768);
}

TEST(Compact, VarintLimits) {
  struct Row {
    std::string_view name;
    Bytes bytes;
    std::string expected;
  };
  const std::string bad_varint(to_string(CompactError::BadVarint));
  // A u16 takes at most three bytes, and the third may add only bits 14 and 15. So 0x03 there
  // completes 65535, while 0x04 would mean bit 16. The four-byte row is refused for its length
  // although its value is zero. In the last row the set top bit promises a byte that isn't there,
  // which is an end of input and not a bad varint.
  const Row u16_rows[] = {
      {"u16 max", {0xFF, 0xFF, 0x03}, "decoded"},
      {"u16 above max", {0xFF, 0xFF, 0x04}, bad_varint},
      {"u16 in four bytes", {0x80, 0x80, 0x80, 0x00}, bad_varint},
      {"u16 cut short", {0xFF}, "Hit the end of buffer, expected more data"},
  };
  for (const auto& row : u16_rows) {
    EXPECT_EQ(decode_error<std::uint16_t>(row.bytes), row.expected) << row.name;
  }
  // Nine bytes supply 63 bits, so the tenth may hold only bit 63: 0x01 completes the maximum and
  // 0x02 overflows.
  Bytes max64(9, 0xFF);
  max64.push_back(0x01);
  EXPECT_EQ(compact_decode<std::uint64_t>(max64).value(),
            std::numeric_limits<std::uint64_t>::max());
  max64.back() = 0x02;
  EXPECT_EQ(decode_error<std::uint64_t>(max64), bad_varint);
  // Four bytes supply 28 bits, leaving four for the fifth: 0x0F is the largest allowed and 0x10
  // would be bit 32.
  EXPECT_EQ(decode_error<std::uint32_t>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x10}), bad_varint);
  EXPECT_EQ(compact_decode<std::uint32_t>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).value(),
            4294967295u);
}

TEST(Compact, RejectionsCarryTheirTexts) {
  EXPECT_EQ(decode_error<bool>(Bytes{0x02}), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(compact_decode<bool>(Bytes{0x00}).value(), false);
  EXPECT_EQ(compact_decode<bool>(Bytes{0x01}).value(), true);
  EXPECT_EQ(decode_error<std::string>(Bytes{0x05, 'a', 'b', 'c'}),
            "Hit the end of buffer, expected more data");
  // 0xC3 opens a two-byte sequence, but 0x28 isn't a continuation byte. The length 2 is met, so
  // the text check is what fails.
  EXPECT_EQ(decode_error<std::string>(Bytes{0x02, 0xC3, 0x28}), "Tried to parse invalid utf-8");
  EXPECT_EQ(decode_error<WithOption>(Bytes{0x02}),
            "Found an Option discriminant that wasn't 0 or 1");
  // Index 3 is a well-formed varint with no matching Mode, which gives a different error from an
  // index that exceeds 32 bits, as in the next case.
  EXPECT_EQ(decode_error<WithEnum>(Bytes{0x03, 0x00}),
            "The data does not form a value of the expected type");
  EXPECT_EQ(decode_error<WithEnum>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00}),
            "Found an enum discriminant that was > u32::max_value()");
  EXPECT_EQ(decode_error<FrameHeader>(Bytes{0x01, 0xAC}),
            "Hit the end of buffer, expected more data");
  EXPECT_EQ(decode_error<float>(Bytes{0x00, 0x00, 0xC0}),
            "Hit the end of buffer, expected more data");
}

TEST(Compact, ErrorTexts) {
  EXPECT_EQ(to_string(CompactError::BufferFull), "The serialize buffer is full");
  EXPECT_EQ(to_string(CompactError::BadChar), "Found an invalid unicode char");
  EXPECT_EQ(to_string(CompactError::BadEncoding), "The original data was not well encoded");
  EXPECT_EQ(to_string(CompactError::BadVarint),
            "Found a varint that didn't terminate. Is the usize too big for this platform?");
}

TEST(Compact, Utf8Validation) {
  // Rows cover both directions of the check. The last one puts the bad byte after eight ASCII
  // bytes, so a validator that takes plain text in larger steps must still examine the remainder.
  const std::pair<Bytes, bool> rows[] = {
      {{'o', 'k'}, true},
      {{0xE5, 0x9B, 0x9B}, true},         // 四
      {{0xF0, 0x9F, 0x98, 0x80}, true},   // U+1F600
      {{0xC0, 0x80}, false},              // overlong NUL
      {{0xE0, 0x80, 0x80}, false},        // overlong
      {{0xED, 0xA0, 0x80}, false},        // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // above U+10FFFF
      {{0xE5, 0x9B}, false},              // cut short
      {{0x80}, false},                    // stray continuation
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xFF}, false},
  };
  for (const auto& [text, ok] : rows) {
    // One byte is a complete length prefix here because every row is shorter than 128 bytes.
    Bytes bytes{static_cast<std::uint8_t>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    auto decoded = compact_decode<std::string>(bytes);
    EXPECT_EQ(decoded.has_value(), ok) << testing::PrintToString(text);
  }
}

TEST(Compact, TrailingBytesAreIgnoredAndReturnedAsRest) {
  Bytes bytes = encoded(FrameHeader{7, 9, "x"});
  bytes.insert(bytes.end(), {0xAA, 0xBB});
  auto decoded = compact_decode_with_rest<FrameHeader>(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value.frame_id, "x");
  EXPECT_EQ(Bytes(decoded->rest.begin(), decoded->rest.end()), (Bytes{0xAA, 0xBB}));
}

TEST(Compact, FixedArraysCarryNoCount) {
  // The four array bytes stand alone; the final 0 is the count of the empty list.
  EXPECT_EQ(encoded(Blob{{1, 2, 3, 4}, {}}), (Bytes{1, 2, 3, 4, 0}));
  // Five f64 angles take exactly 40 bytes, then the confidence 8 more.
  Bytes angles(48, 0);
  EXPECT_TRUE(compact_decode<FingerJointAngles>(angles));
  EXPECT_EQ(decode_error<FingerJointAngles>(Bytes(39, 0)),
            "Hit the end of buffer, expected more data");
  Pose pose{{1.0f, 2.0f, 3.0f}, {0, 0, 0, 1}};
  EXPECT_EQ(encoded(pose).size(), 3 * 4 + 4 * 4u);
}

TEST(Compact, HostileCountsFailWithoutAllocating) {
  // Counts far beyond the input: a list of 2^60 transforms, a string of 2^62 bytes, and a
  // list of zero-sized records; each must fail at once.
  Bytes huge_list = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_EQ(decode_error<FrameTransforms>(huge_list), "Hit the end of buffer, expected more data");
  Bytes huge_string = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 'a'};
  EXPECT_EQ(decode_error<std::string>(huge_string), "Hit the end of buffer, expected more data");
  // The first four bytes fill the array, then the count is 4294967295. Its elements take no bytes,
  // so reading them would never reach the end of the input; the count itself has to be refused.
  Bytes empties = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_EQ(decode_error<Blob>(empties), "Hit the end of buffer, expected more data");
}

// Guards against rejecting a list merely because its count exceeds the bytes left. In the first
// case four elements are announced with three bytes remaining, yet the overwide first element must
// be the reported error.
TEST(Compact, AListFailsWithItsFirstFailingElementsError) {
  // The announced count only bounds the reservation; the elements decide the error.
  struct Case {
    const char* what;
    std::string (*decode)(const Bytes&);
    Bytes bytes;
    const char* error;
  };
  const Bytes skeleton_bad_name = {0x01, 0x02, 0x00,  // header: seq 1, time 2, frame ""
                                   0x01,              // one joint
                                   0x01, 0xFF};       // its name: the byte FF
  const Case cases[] = {
      {"u16 list, first element too wide",
       decode_error<std::vector<std::uint16_t>>,
       {0x04, 0xFF, 0xFF, 0x04},
       "Found a varint that didn't terminate. Is the usize too big "
       "for this platform?"},
      {"u16 list, elements run out",
       decode_error<std::vector<std::uint16_t>>,
       {0x04, 0x01, 0x02},
       "Hit the end of buffer, expected more data"},
      {"skeleton joint name not UTF-8", decode_error<HandSkeleton>, skeleton_bad_name,
       "Tried to parse invalid utf-8"},
      {"text list, second text not UTF-8",
       decode_error<std::vector<std::string>>,
       {0x09, 0x01, 'a', 0x01, 0xFF},
       "Tried to parse invalid utf-8"},
      {"enum index of six bytes",
       decode_error<WithEnum>,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
       "Found an enum discriminant that was > u32::max_value()"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.bytes), c.error) << c.what;

  // A list longer than the reservation decodes whole.
  std::vector<std::uint16_t> many(600000, 7);
  auto back = compact_decode<std::vector<std::uint16_t>>(compact_to_bytes(many));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, many);
}

TEST(Compact, ByteListsFillAFixedBufferByteByByte) {
  Bytes out(4, 0xEE);
  // The full encoding is six bytes, the count and five values, so a buffer of four ends after the
  // value 3. Bytes already written stay in place when the call fails.
  EXPECT_EQ(compact_encode(Bytes{1, 2, 3, 4, 5}, out).error(), CompactError::BufferFull);
  EXPECT_EQ(out, (Bytes{0x05, 1, 2, 3})) << "each byte that fits is written";
  Bytes array_out(2, 0xEE);
  EXPECT_EQ(compact_encode(std::array<std::uint8_t, 3>{9, 8, 7}, array_out).error(),
            CompactError::BufferFull);
  EXPECT_EQ(array_out, (Bytes{9, 8}));
  Bytes exact(6);
  EXPECT_EQ(compact_encode(Bytes{1, 2, 3, 4, 5}, exact).value(), 6u);
}

TEST(Compact, FixedWidthNumberRunsKeepTheirLittleEndianBytes) {
  // 1.0f, -2.5f and a quiet NaN with a payload, whose bits must survive.
  const std::vector<float> floats = {1.0f, -2.5f, std::bit_cast<float>(0x7FC00001u)};
  const Bytes float_bytes = {0x03, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00,
                             0x20, 0xC0, 0x01, 0x00, 0xC0, 0x7F};
  EXPECT_EQ(compact_to_bytes(floats), float_bytes);
  auto floats_back = compact_decode<std::vector<float>>(float_bytes);
  ASSERT_TRUE(floats_back);
  ASSERT_EQ(floats_back->size(), 3u);
  EXPECT_EQ((*floats_back)[1], -2.5f);
  // Compared as bits, since a NaN is unequal even to itself.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*floats_back)[2]), 0x7FC00001u);

  const std::vector<double> doubles = {0.5, -0.0};
  const Bytes double_bytes = {0x02, 0, 0, 0, 0, 0, 0, 0xE0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(compact_to_bytes(doubles), double_bytes);
  // The sign bit is tested because -0.0 == 0.0 would hide its loss.
  EXPECT_TRUE(std::signbit(compact_decode<std::vector<double>>(double_bytes).value()[1]));

  const std::array<float, 2> array = {1.0f, 0.0f};
  const Bytes array_bytes = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(compact_to_bytes(array), array_bytes);
  EXPECT_EQ((compact_decode<std::array<float, 2>>(array_bytes).value()), array);

  // Eight-bit signed integers are stored raw, not zigzagged: -1 is 0xFF, where zigzag would give
  // 0x01.
  const std::vector<std::int8_t> small = {-1, 2};
  EXPECT_EQ(compact_to_bytes(small), (Bytes{0x02, 0xFF, 0x02}));
  EXPECT_EQ(compact_decode<std::vector<std::int8_t>>(Bytes{0x02, 0xFF, 0x02}).value(), small);

  // Every cut of a run, and a count far beyond the input, end the input.
  for (std::size_t n = 0; n < float_bytes.size(); ++n) {
    const Bytes cut(float_bytes.begin(), float_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decode_error<std::vector<float>>(cut), "Hit the end of buffer, expected more data")
        << n;
  }
  for (std::size_t n = 0; n < array_bytes.size(); ++n) {
    const Bytes cut(array_bytes.begin(), array_bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ((decode_error<std::array<float, 2>>(cut)),
              "Hit the end of buffer, expected more data")
        << n;
  }
  EXPECT_EQ(decode_error<std::vector<double>>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0}),
            "Hit the end of buffer, expected more data");

  // A run that does not fit a fixed buffer leaves the whole elements that fit.
  Bytes out(11, 0xEE);
  EXPECT_EQ(compact_encode(floats, out).error(), CompactError::BufferFull);
  EXPECT_EQ(out, (Bytes{0x03, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0xEE, 0xEE}));
}

TEST(Compact, EncodeIntoFullBuffer) {
  Bytes out(5);
  auto n = compact_encode(FrameHeader{1, 300, "hand"}, out);
  EXPECT_EQ(n.error(), CompactError::BufferFull);
  // The frame layer reports the codec's BufferFull as its own SerializeError. The header needs
  // exactly eight bytes, so the buffer below has none to spare.
  EXPECT_EQ(encode_payload(FrameHeader{1, 300, "hand"}, out).error(), FrameError::SerializeError);
  Bytes enough(8);
  EXPECT_EQ(encode_payload(FrameHeader{1, 300, "hand"}, enough).value(), 8u);
}

TEST(Compact, ByteVectorsOfEverySizeAreTheAppendedForm) {
  // Small values are written through a stack buffer, larger ones grown in the vector: both
  // sides of its edge give what appending gives, and decode back.
  for (const std::size_t n : {0u, 1u, 126u, 127u, 128u, 1020u, 1021u, 1022u, 1023u, 1024u, 5000u}) {
    Bytes payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes appended;
    compact_append(payload, appended);
    const Bytes bytes = compact_to_bytes(payload);
    EXPECT_EQ(bytes, appended) << n;
    EXPECT_EQ(compact_decode<Bytes>(bytes).value_or(Bytes{}), payload) << n;
  }
}

TEST(Compact, FrameLayerMapsEveryDecodeFailure) {
  // A bad value and missing input have different codec errors, but the frame layer gives the same
  // one for both.
  EXPECT_EQ(decode_payload<bool>(Bytes{0x02}).error(), FrameError::DeserializeError);
  EXPECT_EQ(decode_payload<FrameHeader>(Bytes{}).error(), FrameError::DeserializeError);
  auto rest = decode_payload_with_rest<std::uint8_t>(Bytes{7, 8});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->value, 7);
  EXPECT_EQ(rest->rest.size(), 1u);
}

TEST(Compact, GeometryRoundTrips) {
  FrameTransforms tf;
  tf.transforms.push_back({1700000000000000,
                           "waist",
                           "l_wrist",
                           {0.1f, -0.2f, 0.3f},
                           {0.0f, 0.0f, 0.70710677f, 0.70710677f}});
  tf.transforms.push_back({1, "l_wrist", "l_hand_emf_tx", {}, {0, 0, 0, 1}});
  auto back = compact_decode<FrameTransforms>(compact_to_bytes(tf));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->transforms.size(), 2u);
  EXPECT_EQ(back->transforms[0].child_frame_id, "l_wrist");
  EXPECT_EQ(back->transforms[0].rotation.w, 0.70710677f);
  EXPECT_EQ(back->transforms[1].timestamp_us, 1u);

  PointCloud cloud;
  cloud.header = {5, 6, "r_wrist"};
  cloud.frame_id = "r_wrist";
  cloud.point_stride = 16;
  // Four fields at offsets 0, 4, 8 and 12 fill the stride of 16, so the 32 data bytes make two
  // points.
  cloud.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
  cloud.data = Bytes(32, 0x11);
  Bytes bytes = compact_to_bytes(cloud);
  auto cloud_back = compact_decode<PointCloud>(bytes);
  ASSERT_TRUE(cloud_back);
  // Encoding the decoded cloud again compares every field at once.
  EXPECT_EQ(compact_to_bytes(*cloud_back), bytes);
  EXPECT_EQ(cloud_back->fields[3].name, "pressure");

  PointCloud empty;
  EXPECT_EQ(compact_decode<PointCloud>(compact_to_bytes(empty))->data.size(), 0u);
}

TEST(Compact, DecodeStopsAtEveryTruncation) {
  FrameTransforms tf;
  tf.transforms.push_back({42, "a", "b", {1, 2, 3}, {4, 5, 6, 7}});
  Bytes bytes = compact_to_bytes(tf);
  // Stops before the full length, which would decode. Each shorter prefix is valid up to its cut,
  // so whichever field it falls in, the error must be the end of input.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Bytes cut(bytes.begin(), bytes.begin() + n);
    EXPECT_EQ(decode_error<FrameTransforms>(cut), "Hit the end of buffer, expected more data") << n;
  }
}

}  // namespace
}  // namespace ovix::core

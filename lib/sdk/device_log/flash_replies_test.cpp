/*
 * Checks the flash-log parsers and encoders of text on literal byte arrays, without a device. Most
 * tests run tables that pair accepted forms with near misses, such as a length just over the limit
 * or one byte too few, so a loosened check shows up as a failed row. Expected numbers are spelled
 * out in little-endian bytes.
 */
#include "sdk/device_log/flash_replies.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::sdk {
namespace {

TEST(ChunkReply, ShortWindowedAndStatusOnlyForms) {
  struct Case {
    Bytes reply;
    bool valid;
    // This and the fields below are compared only for valid replies; refused rows hold fillers.
    std::uint8_t status;
    std::optional<ChunkWindow> window;
    Bytes data;
  };
  // Status 2, then sid 1, offset 00 04 00 00 = 1024 and length 10 00 = 16, with no data: the
  // shortest windowed form.
  Bytes eleven = {2, 1, 0, 0, 0, 0x00, 0x04, 0, 0, 0x10, 0};
  Bytes windowed = eleven;
  windowed[0] = 1;
  windowed.push_back(0xAB);
  const std::vector<Case> cases = {
      {{0x00, 0xAA}, true, 1, std::nullopt, {0xAA}},
      {{0x00}, true, 1, std::nullopt, {}},
      {{0x01}, false, 0, std::nullopt, {}},
      {{0x03}, true, 3, std::nullopt, {}},
      {{0xFE}, true, 254, std::nullopt, {}},
      {{}, false, 0, std::nullopt, {}},
      {Bytes(10, 2), false, 0, std::nullopt, {}},
      {{0x01, 0xAA}, false, 0, std::nullopt, {}},
      {eleven, true, 2, ChunkWindow{1, 1024, 16}, {}},
      {windowed, true, 1, ChunkWindow{1, 1024, 16}, {0xAB}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The result views c.reply, which lives in the table and so is still there for the data
    // comparison.
    const auto parsed = parse_chunk_reply(c.reply);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->status, c.status);
    EXPECT_EQ(parsed->window, c.window);
    EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), c.data);
  }
}

TEST(FlashKvReply, KindsWidthsAndErrors) {
  // The bytes die when the lambda returns, which is fine because the decoded value does not refer
  // to them.
  const auto ok = [](Bytes b) { return decode_flash_kv_reply(b); };
  EXPECT_EQ(ok({0x05, 0x01, 0x34, 0x12, 0, 0}).value(), FlashKvValue(std::uint16_t{0x1234}));
  EXPECT_EQ(ok({0x02, 1, 0, 0, 0}).value(), FlashKvValue(std::uint32_t{1}));
  // Seven bytes are accepted and the last two ignored; the value 0x0000FFFE is cut to its low
  // byte, 0xFE.
  EXPECT_EQ(ok({0x00, 0xFE, 0xFF, 0, 0, 9, 9}).value(), FlashKvValue(std::uint8_t{0xFE}));
  // The value is narrowed to 16 bits before widening, so the upper 0xFFFF does not come back.
  EXPECT_EQ(widen(ok({0x01, 0xCD, 0xAB, 0xFF, 0xFF}).value()), 0xABCDu);
  // A six-byte reply that does not start with the version is read from its first byte.
  EXPECT_EQ(ok({0x02, 0x78, 0x56, 0x34, 0x12, 0x05}).value(),
            FlashKvValue(std::uint32_t{0x12345678}));

  struct ErrorCase {
    Bytes reply;
    const char* text;
  };
  // In the last row the leading 5 is dropped as the version, so the kind reported is 9 and not 5.
  const std::vector<ErrorCase> errors = {
      {{0xFF, 0, 0, 0, 0}, "KV not found"},
      {{0x02, 0, 0, 0}, "response too short: 4 bytes (expected 5)"},
      {{}, "response too short: 0 bytes (expected 5)"},
      {{0x07, 0, 0, 0, 0}, "invalid kind: 7"},
      {{0x05, 0x09, 0, 0, 0, 0}, "invalid kind: 9"},
  };
  for (const ErrorCase& e : errors) {
    const auto decoded = decode_flash_kv_reply(e.reply);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), e.text);
  }
  // Built by hand, since the decoder does not produce this kind; the message shows the device text
  // and leaves out the number 3.
  EXPECT_EQ((FlashKvError{FlashKvError::Kind::DeviceError, 3, "Busy (0x0003)"}).message(),
            "device error: Busy (0x0003)");
}

TEST(RecordWindow, StateAndReplyChecks) {
  // Only the ready state may carry a nonzero value, here snapshot 7.
  EXPECT_EQ(parse_record_state(Bytes{2, 0, 7, 0, 0, 0})->snapshot, 7u);
  EXPECT_EQ(parse_record_state(Bytes{2, 1, 0, 0, 0, 0})->kind, RecordState::Kind::NotReady);
  EXPECT_FALSE(parse_record_state(Bytes{2, 1, 1, 0, 0, 0}));  // value must be 0
  EXPECT_FALSE(parse_record_state(Bytes{1, 0, 0, 0, 0, 0}));
  // State 4 is one past the last named state.
  EXPECT_FALSE(parse_record_state(Bytes{2, 4, 0, 0, 0, 0}));
  EXPECT_FALSE(parse_record_state(Bytes{2, 0, 0, 0, 0}));

  // Builds a reply with snapshot 7 and offset 0, so each row varies just kind, length, flag and
  // data. The length goes low byte first: 1025 becomes 01 04.
  const auto reply = [](std::uint8_t kind, std::uint16_t length, std::uint8_t flag, Bytes data) {
    Bytes b = {2,
               kind,
               7,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(length >> 8),
               flag};
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  struct Case {
    Bytes bytes;
    bool valid;
  };
  // Rows sit on both sides of each limit: length 1024 passes and 1025 fails, and an empty data
  // window passes with flag 1 but fails with flag 0.
  const std::vector<Case> cases = {
      {reply(0, 1024, 0, {1, 2}), true},
      {reply(0, 1024, 1, {}), true},
      {reply(0, 1024, 0, {}), false},
      {reply(0, 1024, 2, {1}), false},
      {reply(0, 2, 0, {1, 2, 3}), false},
      {reply(0, 0, 1, {}), false},
      {reply(0, 1025, 1, {}), false},
      {reply(1, 1024, 0, {}), true},
      {reply(4, 1024, 0, {}), true},
      {reply(2, 1024, 1, {}), false},
      {reply(3, 1024, 0, {9}), false},
      {reply(5, 1024, 0, {}), false},
      {Bytes(12, 2), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parse_window_reply(cases[i].bytes).has_value(), cases[i].valid) << i;
  }
}

TEST(FlashLogPayload, DecodesRecordsAndRefusesBrokenOnes) {
  // Level 2 is "Info", then 3 bytes "a/b" and 2 bytes "hi", which uses up the payload exactly.
  const Bytes good = {2, 3, 'a', '/', 'b', 2, 'h', 'i'};
  EXPECT_EQ(decode_flash_log_payload(good), (FlashLogRecord{0, "Info", "a/b", "hi"}));
  EXPECT_FALSE(decode_flash_log_payload(Bytes{5, 0, 0}));        // no such level
  EXPECT_FALSE(decode_flash_log_payload(Bytes{2, 3, 'a'}));      // target cut short
  // Level 2 and two empty texts take three bytes, so the fourth is left over.
  EXPECT_FALSE(decode_flash_log_payload(Bytes{2, 0, 0, 0}));     // bytes left over
  EXPECT_FALSE(decode_flash_log_payload(Bytes{2, 0, 1, 0xFF}));  // not UTF-8
  // Nine bytes of 0xFF fill bits 0 to 62; the tenth, 0x7F, has bits above bit 63, so the length is
  // refused before any text is read.
  EXPECT_FALSE(decode_flash_log_payload(Bytes{2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0x7F}));  // a length beyond 64 bits
  // The quotes and the line feed inside the message come out escaped, so the record stays on one
  // line and the only raw line feed is the one that ends it.
  EXPECT_EQ(flash_log_json_line({12, "Warn", "t", "say \"x\"\n"}),
            "{\"timestamp_ms\":12,\"level\":\"Warn\",\"target\":\"t\",\"message\":\"say "
            "\\\"x\\\"\\n\"}\n");
}

}  // namespace
}  // namespace ovix::sdk

/*
 * Pins down which texts yield a source time and what is logged when none does. One table covers
 * texts that parse and must stay silent, the other two cover the overflow warning and the parse
 * error. Log events are captured and compared word for word, so a change to a message, level or
 * target fails here.
 */
#include "recording/sources/source_timestamp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"

namespace ovix::recording {
namespace {

struct StampCase {
  const char* what;
  std::string json;
  std::optional<std::uint64_t> stamp;
};

// Texts that parse: the stamp, or absent with no log event.
TEST(SourceTimestamp, ReadsTheHeadersMicrosecondsAndNothingElse) {
  // The stamp is pasted in as raw JSON, so a row can supply a string, a fraction or `null` as
  // easily as a number.
  const auto header = [](const std::string& stamp) {
    return R"({"header":{"seq":3,"timestamp_us":)" + stamp + R"(,"frame_id":"f"},"x":1})";
  };
  // The largest stamp that fits is 18446744073709551: times 1000 it gives 18446744073709551000,
  // which is 615 below the 64-bit maximum. One microsecond more overflows and belongs to the next
  // test, since it logs.
  const StampCase cases[] = {
      {"1 µs", header("1"), 1000},
      {"the largest that fits", header("18446744073709551"), 18446744073709551000u},
      {"zero is absent", header("0"), std::nullopt},
      {"a string of digits", header(R"("5")"), std::nullopt},
      {"a zero fraction", header("1.0"), std::nullopt},
      {"an exponent", header("1e3"), std::nullopt},
      {"negative", header("-1"), std::nullopt},
      {"beyond 64 bits", header("18446744073709551616"), std::nullopt},
      {"null", header("null"), std::nullopt},
      {"whitespace around the value", " \t\n" + header("7") + "\r\n ", 7000},
      {"the header's other members do not matter", R"({"header":{"timestamp_us":2}})", 2000},
      {"no header", R"({"timestamp_us":5})", std::nullopt},
      {"header null", R"({"header":null})", std::nullopt},
      {"header an array", R"({"header":[{"timestamp_us":5}]})", std::nullopt},
      {"header a number", R"({"header":5})", std::nullopt},
      {"header a string", R"({"header":"timestamp_us"})", std::nullopt},
      {"a header without the stamp", R"({"header":{"seq":1}})", std::nullopt},
      {"letter case of the key", R"({"Header":{"timestamp_us":5}})", std::nullopt},
      {"letter case of the stamp", R"({"header":{"Timestamp_us":5}})", std::nullopt},
      {"a top-level number", "1000000", std::nullopt},
      {"a top-level array", "[1,2]", std::nullopt},
      {"milliseconds at the top", R"({"timestamp_ms":5})", std::nullopt},
      {"stamps inside arrays", R"({"transforms":[{"header":{"timestamp_us":5}}]})", std::nullopt},
      {"the header's, not a component's",
       R"({"header":{"seq":0,"timestamp_us":1500,"frame_id":""},"components":[{"sample_timestamp_us":9}]})",
       1500000},
  };
  // One capture spans the whole table, so an event from any row fails the check after the loop.
  test::LogCapture logs;
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_source_timestamp(330, c.json), c.stamp);
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.all();
}

// The rows take both ends of the overflowing range: the smallest microsecond count whose product
// passes 64 bits, and the largest 64-bit value. The id 0x8001 must appear in the message as 32769,
// which a signed 16-bit conversion would turn negative.
TEST(SourceTimestamp, AnOverflowWarnsWithTheValueAndTheTypesId) {
  struct Row {
    std::uint16_t schema_id;
    const char* us;
  };
  const Row rows[] = {{330, "18446744073709552"}, {0x8001, "18446744073709551615"}};
  for (const Row& r : rows) {
    // Created anew for each row, so the expected count of one covers that row alone.
    test::LogCapture logs;
    const std::string json = std::string(R"({"header":{"timestamp_us":)") + r.us + "}}";
    EXPECT_EQ(extract_source_timestamp(r.schema_id, json), std::nullopt);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << logs.all();
    EXPECT_EQ(lines[0].level, base::log::Level::Warn);
    // The target is spelled out instead of using `kSchemaDispatchTarget`, so changing the constant
    // fails the test.
    EXPECT_EQ(lines[0].target, "ovix_recording::schema_dispatch");
    EXPECT_EQ(lines[0].message,
              "Source timestamp overflows MCAP nanoseconds; using receive time schema_id=" +
                  std::to_string(r.schema_id) + " timestamp_us=" + r.us);
  }
}

TEST(SourceTimestamp, TextThatDoesNotParseLogsOneErrorWithTheReadersText) {
  struct Row {
    const char* what;
    std::string json;
    const char* error;
  };
  // Columns count from 1 at the start of the text: the cut-short row is 27 characters long and
  // fails at column 27. The row with a defect after a good header shows that a usable stamp is
  // dropped when later text is broken. In the nested row the 128th opening bracket is refused,
  // before any closing one is read.
  const Row rows[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", "  ", "EOF while parsing a value at line 1 column 2"},
      {"not JSON", "header", "expected value at line 1 column 1"},
      {"cut short", R"({"header":{"timestamp_us":5)",
       "EOF while parsing an object at line 1 column 27"},
      {"trailing characters", R"({"header":{"timestamp_us":5}} x)",
       "trailing characters at line 1 column 31"},
      {"a defect after a good header", R"({"header":{"timestamp_us":5},"x":})",
       "expected value at line 1 column 34"},
      {"nested too deep", std::string(200, '[') + std::string(200, ']'),
       "recursion limit exceeded at line 1 column 128"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::LogCapture logs;
    EXPECT_EQ(extract_source_timestamp(17, r.json), std::nullopt);
    const auto lines = logs.lines();
    // A fatal check, because the lines below index `lines[0]`, which does not exist when nothing
    // was logged.
    ASSERT_EQ(lines.size(), 1u) << logs.all();
    EXPECT_EQ(lines[0].level, base::log::Level::Error);
    EXPECT_EQ(lines[0].target, "ovix_recording::schema_dispatch");
    EXPECT_EQ(lines[0].message,
              std::string("Serialized topic payload could not be inspected for source timestamp "
                          "schema_id=17 error=") +
                  r.error);
  }
}

}  // namespace
}  // namespace ovix::recording

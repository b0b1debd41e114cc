/*
 * Tests the writer in two ways: the exact text, which pins key order, escapes and blank lines, and
 * a parse of that text by a TOML library, which shows that the values survive. Float formatting
 * gets its own table of cases.
 */
#include "sdk/storage/toml_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/codec/toml_library.hpp"

namespace ovix::sdk {
namespace {

TEST(TomlWriter, KeepsCallOrderAndReadsBackWithAStandardReader) {
  TomlWriter w;
  w.string("z_first", "a \"quoted\" \\ path\n\ttab \x01 \x7f caf\xc3\xa9");
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 alone does
  // not fit in a long long.
  w.integer("count", -9223372036854775807LL - 1);
  w.floating("gain", 2.0);
  w.boolean("on", false);
  w.array_table("users");
  w.string("user_id", "");
  w.string("odd key.x", "v");
  // The second header with the same name opens a new array element, read back below as index 1.
  w.array_table("users");
  w.string("user_id", "u_1");
  w.table("meta");
  w.floating("tiny", 1.5e-7);
  EXPECT_EQ(w.text(),
            "z_first = \"a \\\"quoted\\\" \\\\ path\\n\\ttab \\u0001 \\u007F caf\xc3\xa9\"\n"
            "count = -9223372036854775808\n"
            "gain = 2.0\n"
            "on = false\n"
            "\n[[users]]\n"
            "user_id = \"\"\n"
            "\"odd key.x\" = \"v\"\n"
            "\n[[users]]\n"
            "user_id = \"u_1\"\n"
            "\n[meta]\n"
            "tiny = 1.5e-7\n");

  const toml::table parsed = toml::parse(w.text());
  EXPECT_EQ(parsed["z_first"].value<std::string>(),
            "a \"quoted\" \\ path\n\ttab \x01 \x7f caf\xc3\xa9");
  EXPECT_EQ(parsed["count"].value<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parsed["gain"].value<double>(), 2.0);
  EXPECT_EQ(parsed["users"][0]["odd key.x"].value<std::string>(), "v");
  EXPECT_EQ(parsed["users"][1]["user_id"].value<std::string>(), "u_1");
  EXPECT_EQ(parsed["meta"]["tiny"].value<double>(), 1.5e-7);
}

// TOML reads a number without a point or exponent as an integer, so 1.0 must not shrink to "1".
TEST(TomlFloat, AlwaysReadsAsAFloat) {
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {1e20, "1e+20"},
      {-2.5e-6, "-2.5e-6"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    // Comparing texts also works for NaN, which never equals itself, and tells -0.0 from 0.0.
    EXPECT_EQ(toml_float(value), text);
    const toml::table parsed = toml::parse(std::string("x = ") + text);
    EXPECT_TRUE(parsed["x"].is_floating_point());
  }
}

}  // namespace
}  // namespace ovix::sdk

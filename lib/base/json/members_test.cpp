/*
 * Checks the reader's object and array helpers by reading small texts and comparing one summary
 * string, so values, error messages and positions are tested together. Both helpers return either
 * the fields read or the text of the first error, and then require the end of input. One table
 * covers plain member iteration, where the test supplies the duplicate check. The other reads each
 * text in a lenient and an exact array form and states the expected result for both.
 */
#include "base/json/members.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ovix::base::json {
namespace {

// Reads the object with unsigned values, failing on a repeated key; gives "k=v;..." or the
// error text.
std::string read_counts(std::string_view text) {
  Reader r(text);
  std::set<std::string, std::less<>> seen;
  std::string out;
  if (r.peek() != '{') return "no object";
  auto read = read_members(
      r,
      [&](std::string_view key) -> JsonResult<void> {
        // The key callback gets a view, so the set stores its own copy. The error is made here,
        // while the reader still stands just behind the key's closing quote.
        if (seen.emplace(key).second) return {};
        return fail(r.error_here("duplicate field `" + std::string(key) + "`"));
      },
      [&](std::string_view key) -> JsonResult<void> {
        // This key still passes through the duplicate check above; only its value is passed over,
        // so it leaves no trace in the result.
        if (key == "skip") return r.skip_value();
        // The limit and the name go together into the message: 300 fails as "expected u8", placed
        // behind the number's last digit.
        auto v = r.read_unsigned(255, "u8");
        if (!v) return fail(v.error());
        out += std::string(key) + "=" + std::to_string(*v) + ";";
        return {};
      });
  if (!read) return read.error().text();
  // Without this check, text following the closing brace would go unnoticed.
  if (auto end = r.expect_end(); !end) return end.error().text();
  return out;
}

TEST(JsonMembers, ReadsEachMemberAndStopsAtTheFirstFailure) {
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"{}", ""},
      {"[]", "no object"},
      {R"( { "a" : 1 , "b":2 } )", "a=1;b=2;"},
      {R"({"skip":[1,{"x":null}],"a":3})", "a=3;"},
      // the key check runs before the colon: a repeated key is reported where it ends
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1,"a" 2})", "duplicate field `a` at line 1 column 10"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":300})", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_counts(c.text), c.expected) << c.text;
}

// A record {a: u8 required, b: u8 optional (alias "bee")} read in `form`; gives "a=..,b=.." or
// the error text.
std::string read_pair(std::string_view text, ArrayForm form) {
  static constexpr FieldKey kFields[] = {{"a", true}, {"b", false, "bee"}};
  Reader r(text);
  // A dash marks a field that was not read, which keeps an absent optional field distinct from a
  // zero.
  std::string values[2] = {"-", "-"};
  auto read = read_fields(r, "Pair", kFields, form, [&](std::size_t i) -> JsonResult<void> {
    auto v = r.read_unsigned(255, "u8");
    if (!v) return fail(v.error());
    // The index is the field's place in kFields, so "bee" and "b" both arrive as 1 and fill the
    // same slot.
    values[i] = std::to_string(*v);
    return {};
  });
  if (!read) return read.error().text();
  if (auto end = r.expect_end(); !end) return end.error().text();
  return "a=" + values[0] + ",b=" + values[1];
}

TEST(JsonFields, ObjectAndArrayFormsAliasesAndRequiredFields) {
  const struct {
    std::string_view text;
    std::string lenient;
    std::string exact;
  } cases[] = {
      {R"({"b":2,"a":1,"x":[9]})", "a=1,b=2", "a=1,b=2"},
      {R"({"bee":2,"a":1})", "a=1,b=2", "a=1,b=2"},
      {R"({"a":1})", "a=1,b=-", "a=1,b=-"},
      {R"({"b":2})", "missing field `a` at line 1 column 7",
       "missing field `a` at line 1 column 7"},
      {R"({"a":1,"bee":2,"b":3})", "duplicate field `b` at line 1 column 18",
       "duplicate field `b` at line 1 column 18"},
      {"[1,2]", "a=1,b=2", "a=1,b=2"},
      {"[1]", "a=1,b=-", "a=1,b=-"},
      // the forms differ in what they make of too few or too many elements
      {"[]", "missing field `a` at line 1 column 2",
       "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {"[1,2,3]", "a=1,b=2", "trailing characters at line 1 column 6"},
      {"7", "invalid type: integer `7`, expected struct Pair at line 1 column 1",
       "invalid type: integer `7`, expected struct Pair at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // Each form gets a fresh Reader over the same text, so the first run cannot affect the second.
    EXPECT_EQ(read_pair(c.text, ArrayForm::Lenient), c.lenient) << c.text;
    EXPECT_EQ(read_pair(c.text, ArrayForm::Exact), c.exact) << c.text;
  }
}

}  // namespace
}  // namespace ovix::base::json

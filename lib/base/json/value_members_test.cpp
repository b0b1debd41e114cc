/*
 * Parses small documents and checks the three member readers on matching, mismatched, absent and
 * null members, and on a value that is no object.
 */
#include "base/json/value_members.hpp"

#include <gtest/gtest.h>

#include "base/json/reader.hpp"

namespace ovix::base::json {
namespace {

TEST(ValueMembers, AMemberIsReadOnlyWithItsType) {
  const Value object = *parse(R"({"t":"x","n":1.5,"z":null,"s":"2","big":1e999})");
  EXPECT_EQ(json_text_member(object, "t"), "x");
  EXPECT_EQ(json_text_member(object, "n"), std::nullopt);
  EXPECT_EQ(json_text_member(object, "missing"), std::nullopt);
  EXPECT_EQ(json_number_member(object, "n"), 1.5);
  EXPECT_EQ(json_number_member(object, "s"), std::nullopt);
  // The text 1e999 is held as a number, but its double is infinite.
  EXPECT_EQ(json_number_member(object, "big"), std::nullopt);
  EXPECT_TRUE(json_has_member(object, "z"));
  EXPECT_FALSE(json_has_member(object, "missing"));
  const Value array = *parse(R"(["t"])");
  // "t" is an element here, not a key.
  EXPECT_EQ(json_text_member(array, "t"), std::nullopt);
  EXPECT_FALSE(json_has_member(array, "t"));
}

}  // namespace
}  // namespace ovix::base::json

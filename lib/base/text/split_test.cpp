/*
 * Checks both directions, above all that empty pieces survive at the start, in the middle and at
 * the end.
 */
#include "base/text/split.hpp"

#include <gtest/gtest.h>

namespace ovix::base {
namespace {

TEST(SplitOn, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_on("a/b/c", '/'), (V{"a", "b", "c"}));
  EXPECT_EQ(split_on("a//b", '/'), (V{"a", "", "b"}));
  EXPECT_EQ(split_on("/a/", '/'), (V{"", "a", ""}));
  // Without a separator the whole text, here empty, is the one piece.
  EXPECT_EQ(split_on("", '/'), (V{""}));
  EXPECT_EQ(split_on("k=v&x", '&'), (V{"k=v", "x"}));
}

TEST(Join, PutsTheSeparatorBetweenPiecesOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join(V{"a"}, ", "), "a");
  EXPECT_EQ(join(V{}, ", "), "");
  // Empty end pieces still get their separators.
  EXPECT_EQ(join(V{"", "a", ""}, "/"), "/a/");
  EXPECT_EQ(join(V{"a", "b"}, ""), "ab");
}

}  // namespace
}  // namespace ovix::base

/*
 * Checks validate_key_expr and key_exprs_intersect with tables of key expressions, then intersects
 * two long ones to hold down the cost of repeated "**". Refusals are compared by their full
 * message.
 */
#include "zenoh/key_expr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovix::zenoh {
namespace {

TEST(KeyExpr, ValidatesChunksAndWildcards) {
  struct Case {
    std::string key;
    std::string error;  // empty: valid
  };
  // Some rows fix the order of the checks: "ovix/$*" breaks two rules and must report the reserved
  // character. In the last row the bad byte appears in the message as the replacement character EF
  // BF BD, so the error text itself stays valid UTF-8.
  const Case cases[] = {
      {"ovix/AB_12_3/@alive", ""},
      {"ovix/*/@alive", ""},
      {"ovix/d/**", ""},
      {"**", ""},
      {"", "invalid key expression \"\": empty"},
      {"/ovix", "invalid key expression \"/ovix\": empty chunk"},
      {"ovix/", "invalid key expression \"ovix/\": empty chunk"},
      {"ovix//d", "invalid key expression \"ovix//d\": empty chunk"},
      {"ovix/a*", "invalid key expression \"ovix/a*\": '*' must be a whole chunk"},
      {"ovix/***", "invalid key expression \"ovix/***\": '*' must be a whole chunk"},
      {"ovix/d?x", "invalid key expression \"ovix/d?x\": reserved character"},
      {"ovix/$*", "invalid key expression \"ovix/$*\": reserved character"},
      {std::string("ovix/\xff"), "invalid key expression \"ovix/\xEF\xBF\xBD\": not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = validate_key_expr(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.key << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.key;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(KeyExpr, IntersectionHonoursWildcardsAndVerbatimChunks) {
  struct Case {
    const char* a;
    const char* b;
    bool meet;
  };
  const Case cases[] = {
      {"ovix/d/state", "ovix/d/state", true},
      {"ovix/d/state", "ovix/d/other", false},
      {"ovix/*/@alive", "ovix/AB_1/@alive", true},
      {"ovix/*/@alive", "ovix/AB_1/@status", false},
      {"ovix/*", "ovix/a/b", false},
      {"ovix/**", "ovix", true},
      {"ovix/**", "ovix/a/b/c", true},
      {"ovix/d/**", "ovix/d/@capability", false},
      {"ovix/d/**", "ovix/d/@node/3", false},
      {"ovix/d/**", "ovix/d/joint/state", true},
      {"ovix/*", "ovix/@alive", false},
      {"ovix/@alive", "ovix/@alive", true},
      {"ovix/d/@node/*", "ovix/d/@node/7", true},
      {"**/state", "ovix/d/state", true},
      {"a/**/c", "a/*/b/c", true},
      {"a/**/c", "a/**", true},
      {"a/*/c", "*/b/*", true},
      {"a/*/c", "*/b", false},
      {"**", "@x", false},
      {"a/**/**/b", "a/b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_exprs_intersect(c.a, c.b), c.meet) << c.a << " with " << c.b;
    // Intersection is symmetric, yet the matcher treats "**" on each side in a separate branch, so
    // both orders are run.
    EXPECT_EQ(key_exprs_intersect(c.b, c.a), c.meet) << c.b << " with " << c.a;
  }
}

// With 201 chunks a side there are 202 * 202 = 40804 pairs of suffixes, which the matcher
// remembers. Without that memory, the differing last chunks y and z would make it retry an
// exponential number of ways to share the x chunks among the "**".
TEST(KeyExpr, ManyDoubleWildcardsStayFast) {
  std::string a;
  std::string b;
  for (int i = 0; i < 200; ++i) {
    a += (i ? "/**" : "**");
    b += (i ? "/x" : "x");
  }
  EXPECT_FALSE(key_exprs_intersect(a + "/y", b + "/z"));
  EXPECT_TRUE(key_exprs_intersect(a + "/y", b + "/y"));
}

}  // namespace
}  // namespace ovix::zenoh

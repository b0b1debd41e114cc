/*
 * Pins the version functions down with tables of texts: which ones parse, how they rank, which
 * name the same version and how a mixed list sorts. The strict and the loose reading are set
 * against each other, since a leading "v" is accepted by some functions and refused by others.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace ovix::base {
namespace {

// The long numbers are the largest 64-bit value, which parses, and the one above it, which does
// not. "01" is refused as a number or pre-release identifier but accepted in build metadata.
TEST(Semver, StrictSyntax) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-rc-1.x-y", true},
      {"1.2.3+b.01", true},
      {"1.2.3-0.a+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-rc..1", false},
      {"1.2.3+b_1", false},
      {"v1.2.3", false},
      {"", false},
      {"1..3", false},
      {"18446744073709551616.0.0", false},
      {" 1.2.3", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(version_parses(text), ok) << text;
  EXPECT_TRUE(parse_version_loose("vv1.2.3"));
  EXPECT_FALSE(parse_version_loose("V1.2.3"));
}

TEST(Semver, PrecedenceThenBuildMetadata) {
  // Each text ranks strictly below the next.
  const std::vector<const char*> ascending = {
      "1.0.0-2",    "1.0.0-11",   "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-rc.1", "1.0.0",       "1.0.0+1",       "1.0.0+01",
      "1.0.0+2",    "1.0.0+2.a",  "1.0.0+b",     "1.0.1",         "1.2.9",
      "1.2.10",     "2.0.0",
  };
  // A text's rank is its index, so all 289 ordered pairs of the 17 texts are compared, each text
  // with itself included; this checks both directions of every comparison.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto order = compare_version_strings(ascending[i], ascending[j]);
      // Must end the test on failure, because the next check dereferences `order`.
      ASSERT_TRUE(order) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(*order, i <=> j) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(version_less(ascending[i], ascending[j]), i < j);
    }
  }
  EXPECT_EQ(compare_version_strings("v1.0.0", "1.0.0"), std::strong_ordering::equal);
  EXPECT_FALSE(compare_version_strings("1.0", "1.0.0"));
  EXPECT_FALSE(version_less("1.0", "1.0.1"));
  // The strict parser refuses the "v", so this is false although 1.0.0 is below 1.0.1.
  EXPECT_FALSE(version_less("v1.0.0", "1.0.1"));
}

// "1.2" and "v1.2" count as the same although neither is a full version: only the texts left after
// the "v"s matter.
TEST(Semver, SameVersionStripsLowerCaseVAndComparesExactly) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"1.2.3", "1.2.3", true},       {"v1.2.3", "1.2.3", true},
      {"vv1.2.3", "1.2.3", true},     {"V1.2.3", "1.2.3", false},
      {"1.2", "v1.2", true},          {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3+b1", "1.2.3", false},   {"1.2.3+b1", "v1.2.3+b1", true},
      {"1.2.3+1", "1.2.3+01", false}, {"2026.11.9", "2026.11.9", true},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_version(a, b), same) << a << " " << b;
}

TEST(Semver, NewestFirstIsStableAndPutsNonVersionsLast) {
  std::vector<std::string> versions = {"0.11.0",   "junk",     "v0.13.0", "0.13.0-rc.1",
                                       "0.12.0+2", "0.12.0+1", "0.13.0",  "also junk"};
  // "v0.13.0" ties with "0.13.0", and "junk" with "also junk"; only a stable sort guarantees that
  // they keep their input order, which `want` relies on.
  std::stable_sort(versions.begin(), versions.end(), newest_version_first);
  const std::vector<std::string> want = {"v0.13.0",  "0.13.0", "0.13.0-rc.1", "0.12.0+2",
                                         "0.12.0+1", "0.11.0", "junk",        "also junk"};
  EXPECT_EQ(versions, want);
}

}  // namespace
}  // namespace ovix::base

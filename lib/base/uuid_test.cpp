/*
 * Checks both text forms against one fixed value, then the fixed bits and the distinctness of 64
 * random identifiers.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ovix::base {
namespace {

TEST(Uuid, FormsOfAKnownValue) {
  const Uuid id = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                   0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  EXPECT_EQ(uuid_hyphenated(id), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(uuid_simple(id), "0f8fad5bd9cb469fa16570867728950e");
}

TEST(Uuid, RandomIdsCarryVersionFourAndVariantOneAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = random_uuid_v4();
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    const std::string text = uuid_hyphenated(id);
    // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 holds the high
    // digit of byte 6.
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace
}  // namespace ovix::base

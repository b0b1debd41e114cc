// The bundle path's pure pieces: the bitmap's source, the target bytes and the reply rule.

#include "sdk/upgrade/upgrade_joint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

// Feeds literal values to three functions that need no device or context and compares the exact
// results. A failure here means the bytes sent to the hand, or the reading of its answer, have
// changed.
TEST(BundleTarget, BitmapSourcesTargetBytesAndReplies) {
  EXPECT_EQ(choose_bundle_bitmap(std::nullopt, false).bitmap, 0x00F7BDEFu);
  EXPECT_EQ(choose_bundle_bitmap(std::nullopt, false).source, "default bitmap (joints only)");
  EXPECT_EQ(choose_bundle_bitmap(std::nullopt, true).bitmap, 0xFFFFFFFFu);
  EXPECT_EQ(choose_bundle_bitmap(std::nullopt, true).source, "magic bitmap (device capable)");
  // An explicit 0 counts as given, so it wins even over a capable device; the choice has to test
  // whether the optional is set, not whether the number is nonzero.
  EXPECT_EQ(choose_bundle_bitmap(0u, true).bitmap, 0u);
  EXPECT_EQ(choose_bundle_bitmap(0u, true).source, "explicit param");

  using Bytes = std::array<std::uint8_t, 8>;
  EXPECT_EQ(bundle_target_value(0, 0x00F7BDEF, true),
            (Bytes{0x02, 0x00, 0x00, 0xEF, 0xBD, 0xF7, 0x00, 0x01}));
  EXPECT_EQ(bundle_target_value(0, 0, true),
            (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}));
  // Unequal bytes in 0x1234 prove the order, low byte 0x34 first, which a device type of 0 cannot
  // show.
  EXPECT_EQ(bundle_target_value(0x1234, 0xFFFFFFFF, false),
            (Bytes{0x02, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));

  // The length argument keeps both NUL bytes; built from the bare literal, the string would be
  // empty and so be accepted.
  const std::vector<std::pair<std::string, bool>> replies = {
      {"", true},     {"ok", true}, {"OK", false},
      {"ok!", false}, {"o", false}, {std::string("\0\0", 2), false}};
  for (const auto& [reply, accepted] : replies) {
    const std::vector<std::uint8_t> bytes(reply.begin(), reply.end());
    EXPECT_EQ(bundle_reply_accepted(bytes), accepted) << reply;
  }
}

}  // namespace
}  // namespace ovix::sdk

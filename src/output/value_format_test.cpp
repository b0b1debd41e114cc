/*
 * Checks the formatting and parsing helpers with tables of inputs placed on and around their
 * limits, where a changed comparison or rounding rule would show first. Each table row is
 * independent, and the failure message prints the input where a loop is used.
 */
#include "output/value_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ovix::cli {
namespace {

struct SizeCase {
  std::uint64_t bytes;
  const char* byte_size;
  const char* human;
  const char* export_size;
};

// The rows at 1024, 1048576 and 1073741824 separate the export form, which keeps the smaller unit
// at the exact limit, from the other two. 1280 is an exact tie (1.25) and goes to the even digit,
// 1.2. The largest row shows that sizes beyond GiB get no larger unit.
TEST(ByteSizes, TheThreeFormsKeepTheirOwnThresholdsAndUnits) {
  const std::vector<SizeCase> cases = {
      {0, "0 B", "0 B", "0 B"},
      {1023, "1023 B", "1023 B", "1023 B"},
      {1024, "1.0 KiB", "1.0 KB", "1024 B"},
      {1025, "1.0 KiB", "1.0 KB", "1.0 KiB"},
      {1280, "1.2 KiB", "1.2 KB", "1.2 KiB"},
      {1536, "1.5 KiB", "1.5 KB", "1.5 KiB"},
      {1331, "1.3 KiB", "1.3 KB", "1.3 KiB"},
      {1048575, "1024.0 KiB", "1024.0 KB", "1024.0 KiB"},
      {1048576, "1.0 MiB", "1.0 MB", "1024.0 KiB"},
      {1048577, "1.0 MiB", "1.0 MB", "1.0 MiB"},
      {1073741823, "1024.0 MiB", "1024.0 MB", "1024.0 MiB"},
      {1073741824, "1.0 GiB", "1.0 GB", "1024.0 MiB"},
      {1073741825, "1.0 GiB", "1.0 GB", "1.0 GiB"},
      {5497558138880, "5120.0 GiB", "5120.0 GB", "5120.0 GiB"},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(format_byte_size(c.bytes), c.byte_size) << c.bytes;
    EXPECT_EQ(human_byte_size(c.bytes), c.human) << c.bytes;
    EXPECT_EQ(format_export_size(c.bytes), c.export_size) << c.bytes;
  }
}

// 59.5 and 3599.5 check that rounding comes before the split into units. Infinity saturates at
// 2^64 - 1 seconds, which is 5124095576030431 hours and 15 seconds.
TEST(FormatDuration, RoundsAndLaysOutHoursMinutesSeconds) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0s"},
      {59.4, "59s"},
      {59.5, "1m 00s"},
      {61, "1m 01s"},
      {3599.4, "59m 59s"},
      {3599.5, "1h 00m 00s"},
      {3725, "1h 02m 05s"},
      {90061, "25h 01m 01s"},
      {-3, "0s"},
      {std::nan(""), "0s"},
      {std::numeric_limits<double>::infinity(), "5124095576030431h 00m 15s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

// Nodes 4, 5 and 6 show the gap: indices 3 and 4 are neighbours although node 5 between them has
// none. 25 is inside the accepted range but is a fifth node, while 26 is outside it.
TEST(JointOfNodeId, MapsFourJointsPerFingerAndSkipsEveryFifthNode) {
  const std::vector<std::pair<std::uint16_t, std::optional<unsigned>>> cases = {
      {0, std::nullopt},
      {1, 0u},
      {4, 3u},
      {5, std::nullopt},
      {6, 4u},
      {9, 7u},
      {11, 8u},
      {24, 19u},
      {25, std::nullopt},
      {26, std::nullopt},
      {65535, std::nullopt},
  };
  for (const auto& [node, joint] : cases) EXPECT_EQ(joint_of_node_id(node), joint) << node;
}

TEST(SmallHelpers, DatePartTimeoutHintVersionAtLeastOptionUses) {
  EXPECT_EQ(date_part_of_timestamp("2026-11-23T10:00:00Z"), "2026-11-23");
  EXPECT_EQ(date_part_of_timestamp("2026-11-23"), "2026-11-23");

  EXPECT_EQ(grow_timeout_hint(5), 20.0);
  EXPECT_EQ(grow_timeout_hint(30), 60.0);
  // Doubling would give 100000, so the ceiling applies.
  EXPECT_EQ(grow_timeout_hint(50000), 86400.0);
  EXPECT_EQ(grow_timeout_hint(86400), std::nullopt);

  // These pairs check zero-padding and numeric order; comparing as text would put "1.10" below
  // "1.9".
  EXPECT_TRUE(version_at_least("1.2", "1.2.0"));
  EXPECT_TRUE(version_at_least("1.10", "1.9"));
  EXPECT_FALSE(version_at_least("1.9", "1.10"));
  EXPECT_FALSE(version_at_least("1.x", "1.0"));
  EXPECT_FALSE(version_at_least("1.2", std::nullopt));
  // An empty text or an empty part makes the version invalid, so the answer is false even against
  // "0".
  EXPECT_FALSE(version_at_least("", "0"));
  EXPECT_FALSE(version_at_least("1..2", "1"));

  const std::vector<std::string> args = {"--sn", "A", "--sn=B", "--", "--sn", "C"};
  // "A" is consumed as a value, "--sn=B" is the second use, and the one after "--" is not counted.
  EXPECT_EQ(count_option_uses(args, "--sn"), 2u);
  const std::vector<std::string> value_like = {"--sn", "--sn", "--snX", "--sn="};
  // The second "--sn" is the value of the first, "--snX" is another option, and "--sn=" counts
  // even with an empty value.
  EXPECT_EQ(count_option_uses(value_like, "--sn"), 2u);
}

}  // namespace
}  // namespace ovix::cli

/*
 * Checks which serials may serve an item, alone and together with type and side filters, and that
 * schema lookup takes the first exact path.
 */
#include "commands/common/device_match.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovix::cli {
namespace {

TEST(DeviceMatch, ItemCandidates) {
  const auto hand2 = DeviceKind{1, 2};
  struct Case {
    const char* serial;
    std::optional<std::string_view> item_kind;
    std::optional<DeviceKind> type;
    std::optional<HandSide> side;
    bool matches;
  };
  // An item that names a kind shuts out unknown, simulated and other-kind serials. "XYZ00001" is
  // refused for "ovix_hand_2" but accepted for "tactile", which is no kind name, and for an item
  // without a kind. "ZH2K0001" has the right kind for its item and still fails when Left is
  // wanted, as 'K' is Right.
  const Case cases[] = {
      {"XYZ00001", "ovix_hand_2", std::nullopt, std::nullopt, false},
      {"SIM-0001", "ovix_hand_2", std::nullopt, std::nullopt, false},
      {"ZG1E0001", "ovix_hand_2", std::nullopt, std::nullopt, false},
      {"ZH2K0001", "ovix_hand_2", std::nullopt, std::nullopt, true},
      {"ZH2K0001", "ovix_hand_2", hand2, HandSide::Right, true},
      {"ZH2K0001", "ovix_hand_2", std::nullopt, HandSide::Left, false},
      {"ZH1J0001", "ovix_hand", std::nullopt, HandSide::Left, true},
      {"SIM-0001", std::nullopt, kSimulatedHand, std::nullopt, true},
      {"XYZ00001", std::nullopt, std::nullopt, std::nullopt, true},
      {"XYZ00001", "tactile", std::nullopt, std::nullopt, true},
      {"ZG1E0001", std::nullopt, hand2, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(item_candidate_matches(c.serial, c.item_kind, c.type, c.side), c.matches)
        << c.serial << " " << c.item_kind.value_or("-");
  }
}

TEST(DeviceMatch, SchemaIdOfPathMatchesExactly) {
  std::vector<client::ResourceEntry> resources(3);
  resources[0].path = "sensor.gain";
  resources[0].schema_id = 17;
  resources[1].path = "joint.state";
  resources[1].schema_id = 40;
  // The same path twice with different ids, so that the expected 40 proves the first entry wins
  // over 41.
  resources[2].path = "joint.state";
  resources[2].schema_id = 41;
  EXPECT_EQ(schema_id_of_path(resources, "joint.state"), 40);
  // Neither another letter case nor a leading part of the path counts as a match.
  EXPECT_EQ(schema_id_of_path(resources, "Sensor.Gain"), std::nullopt);
  EXPECT_EQ(schema_id_of_path(resources, "sensor"), std::nullopt);
  EXPECT_EQ(schema_id_of_path({}, "sensor.gain"), std::nullopt);
}

}  // namespace
}  // namespace ovix::cli

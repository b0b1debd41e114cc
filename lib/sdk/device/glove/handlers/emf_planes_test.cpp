#include "sdk/device/glove/handlers/emf_planes.hpp"

#include <random>

#include <gtest/gtest.h>

#include "client/testing/log_capture.hpp"
#include "core/device_class.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::glove {
namespace {

using client::testing::LogCapture;
constexpr double kDeg = 0.017453292;

std::string edited(HandSide side, std::string_view from, std::string_view to) {
  std::string text = builtin_hand_urdf(side);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(EmfPlanes, SamplesPerJointAndSide) {
  auto degrees = [](std::vector<double> v) {
    for (double& x : v) x = std::round(x / kDeg * 1000) / 1000;
    return v;
  };
  // Index finger: mcp_flex mirrored on the left, mcp_abd not; pip has no zero in range.
  EXPECT_EQ(degrees(emf_plane_samples(1, 0, HandSide::Right)),
            (std::vector<double>{-10, 14.875, 39.75, 64.625, 89.5, 0}));
  EXPECT_EQ(degrees(emf_plane_samples(1, 0, HandSide::Left)),
            (std::vector<double>{-89.5, -64.625, -39.75, -14.875, 10, 0}));
  EXPECT_EQ(degrees(emf_plane_samples(1, 1, HandSide::Left)),
            (std::vector<double>{-30, -11.25, 7.5, 26.25, 45, 0}));
  EXPECT_EQ(emf_plane_samples(1, 2, HandSide::Right).size(), 5u);
  EXPECT_EQ(emf_plane_samples(4, 3, HandSide::Left).size(), 5u);
  // Thumb cmc_rot: -45..45 has 0 as its middle sample: no sixth.
  EXPECT_EQ(emf_plane_samples(0, 0, HandSide::Right).size(), 5u);
}

TEST(EmfPlanes, BuiltInModelsGiveHalfSpacesHoldingEveryReachablePosition) {
  std::mt19937 rng(3);
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    SCOPED_TRACE(side == HandSide::Left ? "left" : "right");
    auto planes = compute_emf_planes(builtin_hand_urdf(side), side);
    ASSERT_TRUE(planes) << planes.error();
    auto tx_base = korvel::reroot_to_tx_base(builtin_hand_urdf(side));
    ASSERT_TRUE(tx_base);
    auto fk = korvel::UrdfFk::from_urdf_text(*tx_base, "builtin");
    ASSERT_TRUE(fk);
    for (std::size_t f = 0; f < 5; ++f) {
      const auto& n = (*planes)[f].normal;
      EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-5f);
      for (int k = 0; k < 200; ++k) {
        std::vector<double> angles;
        for (std::size_t j = 0; j < fk->finger_dof(f); ++j) {
          const auto s = emf_plane_samples(f, j, side);
          const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
          angles.push_back(std::uniform_real_distribution<double>(*lo, *hi)(rng));
        }
        fk->fingers[f].update(angles);
        const auto& p = fk->fingers[f].end_pose.translation;
        EXPECT_TRUE((*planes)[f].contains({float(p.x()), float(p.y()), float(p.z())})) << f;
      }
    }
  }
}

TEST(EmfPlanes, ModelsThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string urdf;
    std::string error;
  };
  const Case cases[] = {
      {"missing coil joint", edited(HandSide::Right, "name=\"thumb_rx_coil_fixed\"", "name=\"thumb_rx_coil_gone\""),
       "URDF is missing required joint 'thumb_rx_coil_fixed'"},
      {"prismatic", edited(HandSide::Right, "<joint name=\"index_finger_pip\" type=\"revolute\">",
                           "<joint name=\"index_finger_pip\" type=\"prismatic\">"),
       "required movable joint 'index_finger_pip' must be revolute or continuous, got prismatic"},
      {"not xml", "<robot", "failed to parse hand URDF: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planes = compute_emf_planes(c.urdf, HandSide::Right);
    ASSERT_FALSE(planes);
    EXPECT_TRUE(planes.error().starts_with(c.error)) << planes.error();
  }
  // Through the store: the warning, and no planes.
  auto store = SdkParamStore::in_memory("GLOVE-PLANES-1", core::kDeviceClassGlove);
  LogCapture logs;
  EXPECT_TRUE(emf_planes_for(*store, HandSide::Left));
  EXPECT_TRUE(logs.has("offline hand_model: SN=GLOVE-PLANES-1 using built-in default URDF for Left"))
      << logs.all();
}

}  // namespace
}  // namespace ovix::sdk::glove

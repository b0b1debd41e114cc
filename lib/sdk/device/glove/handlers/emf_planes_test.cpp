/*
 * Checks the finger planes against URDF texts of two kinds: the built-in hands, and a bare hand
 * that `minimal_hand` writes with just the required joints. The good models are tested by sampling
 * rules, by random poses from a separate forward kinematics, and by exact float bits. The unusable
 * ones are made by replacing a piece of a good text, and the error that `compute_emf_planes`
 * returns is compared with the expected words.
 */
#include "sdk/device/glove/handlers/emf_planes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <random>

#include "client/testing/log_capture.hpp"
#include "core/device_class.hpp"
#include "korvel/fk/urdf_fk.hpp"
#include "korvel/urdf/reroot.hpp"
#include "sdk/device/glove/handlers/hand_model.hpp"

namespace ovix::sdk::glove {
namespace {

using client::testing::LogCapture;
// Has to keep the same digits as the constant in the code under test, since the samples are
// divided by it to get degrees back.
constexpr double kDeg = 0.017453292;

// Replaces the first occurrence only. If `from` is absent the test is marked failed and the text
// comes back unchanged; an `ASSERT_` macro cannot be used here because the function returns a
// value.
std::string edited(HandSide side, std::string_view from, std::string_view to) {
  std::string text = builtin_hand_urdf(side);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(EmfPlanes, SamplesPerJointAndSide) {
  // Rounds to a thousandth of a degree, so that the conversion to radians and back leaves no noise
  // and the lists can be compared with plain equality.
  auto degrees = [](std::vector<double> v) {
    for (double& x : v) x = std::round(x / kDeg * 1000) / 1000;
    return v;
  };
  // Index finger: mcp_flex mirrored on the left, mcp_abd not; pip has no zero in range.
  EXPECT_EQ(degrees(emf_plane_samples(1, 0, HandSide::Right)),
            (std::vector<double>{-10, 14.875, 39.75, 64.625, 89.5, 0}));
  // Mirroring turns -10..89.5 into -89.5..10. The quarter point is then -89.5 + 0.25 · 99.5 =
  // -64.625, and zero is again appended last.
  EXPECT_EQ(degrees(emf_plane_samples(1, 0, HandSide::Left)),
            (std::vector<double>{-89.5, -64.625, -39.75, -14.875, 10, 0}));
  EXPECT_EQ(degrees(emf_plane_samples(1, 1, HandSide::Left)),
            (std::vector<double>{-30, -11.25, 7.5, 26.25, 45, 0}));
  // A range of 0.5..89.5 does not span zero, and neither does its mirror image -89.5..-0.5, so
  // both keep five samples.
  EXPECT_EQ(emf_plane_samples(1, 2, HandSide::Right).size(), 5u);
  EXPECT_EQ(emf_plane_samples(4, 3, HandSide::Left).size(), 5u);
  // Thumb cmc_rot: -45..45 has 0 as its middle sample: no sixth.
  EXPECT_EQ(emf_plane_samples(0, 0, HandSide::Right).size(), 5u);
}

// The planes come from a coarse grid, while the poses here fall between its points and may reach a
// little nearer than any sample. The slack has to absorb that: 1 cm in `contains` for the thumb,
// and 2 cm more in the offset for the other fingers. The fixed seed keeps the poses the same from
// run to run with a given library.
TEST(EmfPlanes, BuiltInModelsGiveHalfSpacesHoldingEveryReachablePosition) {
  std::mt19937 rng(3);
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    SCOPED_TRACE(side == HandSide::Left ? "left" : "right");
    auto planes = compute_emf_planes(builtin_hand_urdf(side), side);
    ASSERT_TRUE(planes) << planes.error();
    // Rerooting makes the transmitter's base the root, so the end poses come out in the frame the
    // planes are expressed in. Positions relative to the wrist could not be tested against them.
    auto tx_base = korvel::reroot_to_tx_base(builtin_hand_urdf(side));
    ASSERT_TRUE(tx_base);
    auto fk = korvel::UrdfFk::from_urdf_text(*tx_base, "builtin");
    ASSERT_TRUE(fk);
    for (std::size_t f = 0; f < 5; ++f) {
      const auto& n = (*planes)[f].normal;
      // The offset and the slack are distances in metres only while the normal has unit length.
      EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-5f);
      for (int k = 0; k < 200; ++k) {
        std::vector<double> angles;
        for (std::size_t j = 0; j < fk->finger_dof(f); ++j) {
          const auto s = emf_plane_samples(f, j, side);
          // The smallest and largest have to be searched for, as an appended zero may stand at the
          // end of the list.
          const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
          angles.push_back(std::uniform_real_distribution<double>(*lo, *hi)(rng));
        }
        // `end_pose` is read after the update, so that it belongs to the angles just drawn.
        fk->fingers[f].update(angles);
        const auto& p = fk->fingers[f].end_pose.translation;
        EXPECT_TRUE((*planes)[f].contains({float(p.x()), float(p.y()), float(p.z())})) << f;
      }
    }
  }
}

/// A hand of the required joints alone, every origin at the wrist's but each finger's coil,
/// `coil[f]` metres from the finger's base (the transmitter frame is the wrist's).
std::string minimal_hand(const std::array<std::array<double, 3>, 5>& coil) {
  // The names and their order repeat the chains the code under test requires; a joint added there
  // has to be added here too, or the hand that should be usable is refused.
  const std::array<std::vector<std::string>, 5> chains{{
      {"thumb_metacarpal_fixed", "thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp",
       "thumb_ip", "thumb_tip_fixed", "thumb_rx_coil_fixed"},
      {"index_finger_metacarpal_fixed", "index_finger_mcp_flex", "index_finger_mcp_abd",
       "index_finger_pip", "index_finger_dip", "index_finger_tip_fixed", "index_rx_coil_fixed"},
      {"middle_finger_metacarpal_fixed", "middle_finger_mcp_flex", "middle_finger_mcp_abd",
       "middle_finger_pip", "middle_finger_dip", "middle_finger_tip_fixed", "middle_rx_coil_fixed"},
      {"ring_finger_metacarpal_fixed", "ring_finger_mcp_flex", "ring_finger_mcp_abd",
       "ring_finger_pip", "ring_finger_dip", "ring_finger_tip_fixed", "ring_rx_coil_fixed"},
      {"pinky_metacarpal_fixed", "pinky_mcp_flex", "pinky_mcp_abd", "pinky_pip", "pinky_dip",
       "pinky_tip_fixed", "pinky_rx_coil_fixed"},
  }};
  std::string out =
      "<robot name=\"hand\"><link name=\"wrist\"/><link name=\"emf_tx_base\"/>"
      "<joint name=\"emf_tx_base_fixed\" type=\"fixed\"><parent link=\"wrist\"/>"
      "<child link=\"emf_tx_base\"/></joint>";
  for (std::size_t f = 0; f < 5; ++f) {
    std::string parent = "wrist";
    for (std::size_t j = 0; j < chains[f].size(); ++j) {
      const std::string& name = chains[f][j];
      // The first joint and the last two are fixed. For the thumb's 8 names that is j = 0, 6 and
      // 7, and for the 7 of another finger j = 0, 5 and 6.
      const bool fixed = j == 0 || j + 2 >= chains[f].size();
      // Only the last joint has an offset, so with all angles zero the coil stands exactly at
      // `coil[f]` and the reach direction can be read off the numbers passed in.
      const std::string xyz = j + 1 == chains[f].size()
                                  ? fmt::format("{} {} {}", coil[f][0], coil[f][1], coil[f][2])
                                  : std::string("0 0 0");
      // The limits are there to complete the joint; the planes take their angle ranges from the
      // code's own table and not from the URDF.
      out += fmt::format(
          "<link name=\"{0}_link\"/><joint name=\"{0}\" type=\"{1}\"><parent link=\"{2}\"/>"
          "<child link=\"{0}_link\"/><origin xyz=\"{3}\" rpy=\"0 0 0\"/>{4}</joint>",
          name, fixed ? "fixed" : "revolute", parent, xyz,
          fixed ? ""
                : "<axis xyz=\"1 0 0\"/><limit lower=\"-3\" upper=\"3\" effort=\"1\" "
                  "velocity=\"1\"/>");
      // The next joint hangs on this one's child link, which gives the unbroken chain that is
      // checked for.
      parent = name + "_link";
    }
  }
  return out + "</robot>";
}

// Covers failures at different stages: parsing, finding a joint, its kind, and the geometry of a
// hand whose joints are all in order.
TEST(EmfPlanes, ModelsThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string urdf;
    std::string error;
  };
  // The errors are compared as beginnings, because after "failed to parse hand URDF: " comes the
  // parser's own wording. In the last case the index finger's reach is (0, 0.05, 0): dropping y
  // leaves a zero vector, which has no direction.
  const Case cases[] = {
      {"missing coil joint",
       edited(HandSide::Right, "name=\"thumb_rx_coil_fixed\"", "name=\"thumb_rx_coil_gone\""),
       "URDF is missing required joint 'thumb_rx_coil_fixed'"},
      {"prismatic",
       edited(HandSide::Right, "<joint name=\"index_finger_pip\" type=\"revolute\">",
              "<joint name=\"index_finger_pip\" type=\"prismatic\">"),
       "required movable joint 'index_finger_pip' must be revolute or continuous, got prismatic"},
      {"not xml", "<robot", "failed to parse hand URDF: "},
      // The index coil straight along the transmitter's y from its base.
      {"no reach direction",
       minimal_hand(
           {{{0.02, 0, 0.08}, {0, 0.05, 0}, {0.01, 0, 0.08}, {0.01, 0, 0.08}, {0.01, 0, 0.08}}}),
       "finger chain 'index_finger_metacarpal_fixed' has no TX XZ reach direction"},
  };
  // The same hand with every coil off the y axis gives planes.
  auto usable = compute_emf_planes(minimal_hand({{{0.02, 0, 0.08},
                                                  {0.01, 0.02, 0.08},
                                                  {0.01, 0, 0.08},
                                                  {0.01, 0, 0.08},
                                                  {0.01, 0, 0.08}}}),
                                   HandSide::Right);
  // Shows that the bare hand itself is accepted, so the case without a reach direction fails for
  // its coil position and not for its joints.
  ASSERT_TRUE(usable) << usable.error();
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
  EXPECT_TRUE(
      logs.has("offline hand_model: SN=GLOVE-PLANES-1 using built-in default URDF for Left"))
      << logs.all();
}

// The planes of the built-in models, to the bit: the steps from the transmitter frame through
// the reach direction, its tilt and the sampled grid give these numbers and no others. The
// right hand's are the left's mirrored across the transmitter's XZ plane.
TEST(EmfPlanes, BuiltInModelsGiveTheseExactPlanes) {
  // Normal x, y, z and offset of the left hand's planes, thumb first, as float bits.
  constexpr std::array<std::array<std::uint32_t, 4>, 5> kLeft = {{
      {0xbcb80b1e, 0x00000000, 0xbf7fef75, 0x3d3a6463},
      {0x00000000, 0xbd832e3f, 0xbf7f796c, 0x3b74d313},
      {0x00000000, 0xbd7360f6, 0xbf7f8c35, 0x3c32fb85},
      {0x00000000, 0xbd74d4b7, 0xbf7f8ad2, 0x3c7b50ef},
      {0x00000000, 0xbda4a077, 0xbf7f2bec, 0x3c8506a4},
  }};
  // Exact bits catch changes that a tolerance would hide, such as a reordered sum or a constant
  // with more digits. Such a change fails here even if the planes are just as good.
  auto left = compute_emf_planes(builtin_hand_urdf(HandSide::Left), HandSide::Left);
  auto right = compute_emf_planes(builtin_hand_urdf(HandSide::Right), HandSide::Right);
  ASSERT_TRUE(left) << left.error();
  ASSERT_TRUE(right) << right.error();
  // Comparing bits also tells +0 from -0, which compare equal as floats.
  auto bits_of = [](const EmfPlane& p) {
    return std::array<std::uint32_t, 4>{
        std::bit_cast<std::uint32_t>(p.normal[0]), std::bit_cast<std::uint32_t>(p.normal[1]),
        std::bit_cast<std::uint32_t>(p.normal[2]), std::bit_cast<std::uint32_t>(p.offset)};
  };
  for (std::size_t f = 0; f < 5; ++f) {
    SCOPED_TRACE(f);
    const auto bits = bits_of((*left)[f]);
    // On a mismatch the message prints the computed bits in the form of a table row.
    EXPECT_EQ(bits, kLeft[f]) << fmt::format("{{{:#010x}, {:#010x}, {:#010x}, {:#010x}}}", bits[0],
                                             bits[1], bits[2], bits[3]);
    // Only y changes sign between the hands; x, z and the offset must agree to the bit.
    EmfPlane mirrored = (*left)[f];
    // Negating the thumb's zero y gives -0, whose bits differ from +0; adding +0 brings it back
    // and leaves other values as they are.
    mirrored.normal[1] = -mirrored.normal[1] + 0.0f;  // a zero stays +0
    EXPECT_EQ(bits_of((*right)[f]), bits_of(mirrored));
  }
}

// Each joint the planes need is checked where it stands: the transmitter's and each finger's
// base on the wrist and fixed, the movable joints revolute, the chain unbroken; the first
// fault found is the one told.
TEST(EmfPlanes, TheFirstFaultOfTheRequiredJointsIsTold) {
  const std::string usable = minimal_hand(
      {{{0.02, 0, 0.08}, {0.01, 0.02, 0.08}, {0.01, 0, 0.08}, {0.01, 0, 0.08}, {0.01, 0, 0.08}}});
  // Edits the first match in the bare hand. A pattern has to be long enough to hit the intended
  // joint first, which is why several include the joint's name or its child link.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = usable;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string urdf;
    std::string error;
  };
  // Each edit has to leave a text that still parses, since a parse failure would be told before
  // any joint is checked. That is why a moved joint is given another existing link as parent, and
  // the duplicate joint brings a link of its own.
  const Case cases[] = {
      {"transmitter missing", replaced("name=\"emf_tx_base_fixed\"", "name=\"emf_tx_gone\""),
       "URDF is missing required joint 'emf_tx_base_fixed'"},
      {"transmitter movable",
       replaced("name=\"emf_tx_base_fixed\" type=\"fixed\"",
                "name=\"emf_tx_base_fixed\" type=\"continuous\""),
       "required fixed joint 'emf_tx_base_fixed' must be fixed, got continuous"},
      {"transmitter off the wrist",
       replaced("type=\"fixed\"><parent link=\"wrist\"/><child link=\"emf_tx_base\"/>",
                "type=\"fixed\"><parent link=\"pinky_tip_fixed_link\"/>"
                "<child link=\"emf_tx_base\"/>"),
       "required joint 'emf_tx_base_fixed' is not connected to expected parent 'wrist': got "
       "'pinky_tip_fixed_link'"},
      {"duplicate joint",
       replaced("</robot>",
                "<link name=\"extra\"/><joint name=\"thumb_ip\" type=\"fixed\"><parent "
                "link=\"wrist\"/><child link=\"extra\"/></joint></robot>"),
       "URDF contains duplicate joint name 'thumb_ip'"},
      {"finger base off the wrist",
       replaced("name=\"middle_finger_metacarpal_fixed\" type=\"fixed\"><parent "
                "link=\"wrist\"/>",
                "name=\"middle_finger_metacarpal_fixed\" type=\"fixed\"><parent "
                "link=\"emf_tx_base\"/>"),
       "required joint 'middle_finger_metacarpal_fixed' is not connected to expected parent "
       "'wrist': got 'emf_tx_base'"},
      {"finger tail movable",
       replaced("name=\"ring_finger_tip_fixed\" type=\"fixed\"",
                "name=\"ring_finger_tip_fixed\" type=\"continuous\""),
       "required fixed joint 'ring_finger_tip_fixed' must be fixed, got continuous"},
      {"finger chain broken",
       replaced("<parent link=\"index_finger_mcp_abd_link\"/>", "<parent link=\"wrist\"/>"),
       "required joint 'index_finger_pip' is not connected to preceding child "
       "'index_finger_mcp_abd_link': got parent 'wrist'"},
  };
  // The unedited hand must pass first; only then does each failure below come from its edit.
  ASSERT_TRUE(compute_emf_planes(usable, HandSide::Right));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planes = compute_emf_planes(c.urdf, HandSide::Right);
    ASSERT_FALSE(planes);
    // Compared in full, unlike the beginnings above, because these messages are built entirely by
    // the code under test from joint and link names.
    EXPECT_EQ(planes.error(), c.error);
  }
}

}  // namespace
}  // namespace ovix::sdk::glove

/*
 * Checks the built-in template, the generator and the number formatting against each other. The
 * generator tests start from a model that reproduces the template's numbers, so the first can sort
 * each changed line by the form of its change, and the second can alter single fields and look for
 * their effect. Many checks search the output text instead of the parsed robot, because the blank
 * before "/>" tells a copied tag from a rewritten one. The last generator test covers malformed
 * input and tags the generator leaves alone.
 */
#include "korvel/urdf/generate.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "korvel/test_util.hpp"
#include "korvel/urdf/reader.hpp"

namespace ovix::korvel {
namespace {

// getline drops the line breaks and still returns a last line that has none, as in the template.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Replaces only the first occurrence and returns the text unchanged if there is none, so a pattern
// that does not apply simply leads to a failed comparison.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(HandUrdfTemplate, LayoutAndCounts) {
  // Pins the exact byte count, so any edit that changes the template's length must update this
  // number too.
  EXPECT_EQ(HAND_URDF_TEMPLATE.size(), 36261u);
  EXPECT_TRUE(HAND_URDF_TEMPLATE.starts_with(
      "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n"));
  EXPECT_TRUE(HAND_URDF_TEMPLATE.ends_with("\n</robot>"));
  auto robot = urdf::parse_urdf(HAND_URDF_TEMPLATE);
  ASSERT_TRUE(robot) << robot.error();
  EXPECT_EQ(robot->links.size(), 48u);
  EXPECT_EQ(robot->joints.size(), 47u);
  std::size_t visuals = 0;
  for (const auto& l : robot->links) visuals += l.visuals.size();
  EXPECT_EQ(visuals, 78u);
  EXPECT_EQ(robot->links[0].name, "emf_tx");
  EXPECT_EQ(robot->joints[0].name, "emf_tx_to_wrist");
  EXPECT_EQ(robot->joints.back().name, "pinky_fingertip_cp_fixed");
}

TEST(GenerateUrdf, TemplateValuesChangeOnlyTheElementForms) {
  auto out = generate_urdf(HAND_URDF_TEMPLATE, testing::template_model());
  ASSERT_TRUE(out) << out.error();
  const auto want = lines(HAND_URDF_TEMPLATE), got = lines(*out);
  // Lines are compared by index below, so unequal counts must stop the test here.
  ASSERT_EQ(got.size(), want.size());
  std::size_t blank_dropped = 0, default_rpy = 0, zero_rpy = 0, thumb_rpy = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    // Rewritten tags end in "/>" without the blank that the template has.
    const std::string tight = replaced(want[i], " />", "/>");
    if (got[i] == tight) {
      ++blank_dropped;
    } else if (got[i] == replaced(want[i], "\" />", "\" rpy=\"0 0 0\"/>")) {
      // The joint's patch has no rpy and neither has the template, so patch_origin falls back to
      // the short "0 0 0".
      ++default_rpy;
    } else if (got[i] == replaced(want[i], "\" />",
                                  "\" rpy=\"0.0000000000 0.0000000000 "
                                  "0.0000000000\"/>")) {
      // Here the model supplies a zero rpy, which is printed with ten decimals instead of the
      // short default.
      ++zero_rpy;
    } else if (got[i] == replaced(replaced(tight, "0.0000000000 -0.0610865238 0.0000000000",
                                           "0.0000000000 0.0000000000 0.0000000000"),
                                  "0.0000000000 0.0000000000 0.7853981634",
                                  "0.0000000000 0.0000000000 0.0000000000")) {
      // Each of the two thumb lines contains just one of the searched rpy texts, so the other
      // replacement leaves it as it is.
      ++thumb_rpy;
    } else {
      ADD_FAILURE() << "line " << i + 1 << "\n got  " << got[i] << "\n want " << want[i];
    }
  }
  // emf_tx_to_wrist, 4 metacarpals, 20 bone and palm line origins and their 20 cylinders.
  EXPECT_EQ(blank_dropped, 45u);
  // thumb mcp, ip, tip and each finger's pip, dip, tip: no rpy in the template.
  EXPECT_EQ(default_rpy, 15u);
  // The five coil joints.
  EXPECT_EQ(zero_rpy, 5u);
  // thumb_metacarpal_fixed and thumb_cmc_rot get zero rpy.
  EXPECT_EQ(thumb_rpy, 2u);
  EXPECT_NE(out->find("<origin xyz=\"0.0400000000 0.0000000000 -0.0290000000\" rpy=\"0.0000000000 "
                      "0.0000000000 0.0000000000\"/>"),
            std::string::npos);
  // thumb_cmc_rot: the short xyz is the template's own text, while the rpy was written from the
  // patch.
  EXPECT_NE(out->find("<origin xyz=\"0 0 0\" rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>"),
            std::string::npos);
  // Thumb palm line: half of (0.04, 0, -0.029) as the centre, and sqrt(0.04² + 0.029²) =
  // 0.0494064773 as the length checked below.
  EXPECT_NE(out->find("<origin xyz=\"0.0200000000 0.0000000000 -0.0145000000\" rpy=\"3.1415926536 "
                      "0.9434881345 3.1415926536\"/>"),
            std::string::npos);
  EXPECT_NE(out->find("<cylinder radius=\"0.0015\" length=\"0.0494064773\"/>"), std::string::npos);
}

TEST(GenerateUrdf, PalmCoilAndZeroBoneCases) {
  HandModel m = testing::template_model();
  m.fingers[0].meta_pos = {0, 0, 0};    // index: palm line 1 left as in the template
  m.fingers[1].meta_pos = {0, 0, -50};  // middle: straight below the wrist
  m.fingers[2].meta_pos = {0, 0, 40};   // ring: straight above
  m.fingers[3].bones = {0, 18, 21};     // pinky proximal of zero length
  m.fingers[0].emf_rx_pos = {1, 2, 3};
  auto out = generate_urdf(HAND_URDF_TEMPLATE, m);
  ASSERT_TRUE(out) << out.error();
  auto robot = urdf::parse_urdf(*out);
  ASSERT_TRUE(robot) << robot.error();
  // The returned reference points into robot; a missing name throws and so fails the test.
  auto visual = [&](std::string_view link, std::string_view name) -> const urdf::Shape& {
    for (const auto& v : robot->find_link(link)->visuals) {
      if (v.name == name) return v;
    }
    throw std::runtime_error("no visual");
  };
  // The index metacarpal lies at the wrist, so its palm line gets no table entry. The blank before
  // "/>" shows that the tag was copied.
  EXPECT_NE(out->find("<origin xyz=\"0.0125000000 -0.0002125237 -0.0380000000\" rpy=\"3.1359999830 "
                      "0.3177933637 3.1066959231\" />"),
            std::string::npos);
  EXPECT_NE(out->find("<cylinder radius=\"0.0015\" length=\"0.0800073788\" />"), std::string::npos);
  // Middle finger: half of -50 mm is z = -0.025, and pointing along -Z takes the half turn about
  // X, a roll of pi.
  EXPECT_NE(out->find("<origin xyz=\"0.0000000000 0.0000000000 -0.0250000000\" rpy=\"3.1415926536 "
                      "0.0000000000 0.0000000000\"/>"),
            std::string::npos);
  // Ring finger: half of 40 mm is z = 0.02, and a direction along +Z needs no rotation.
  EXPECT_NE(out->find("<origin xyz=\"0.0000000000 0.0000000000 0.0200000000\" rpy=\"0.0000000000 "
                      "0.0000000000 0.0000000000\"/>"),
            std::string::npos);
  EXPECT_EQ(visual("wrist", "wrist_palm_2").geometry.length, 0.05);
  // The zero bone gives 0 / -1000 = -0.0, which must print without a minus sign.
  EXPECT_NE(out->find("<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" rpy=\"0 0 0\"/>"),
            std::string::npos);
  // Unlike palm lines, bone lines of zero length are still written.
  EXPECT_NE(out->find("<cylinder radius=\"0.0015\" length=\"0.0000000000\"/>"), std::string::npos);
  EXPECT_EQ(robot->find_joint("pinky_pip")->origin.xyz, (urdf::Vec3{0, 0, 0}));
  EXPECT_NE(out->find("<origin xyz=\"0.0010000000 0.0020000000 0.0030000000\" rpy=\"0.0000000000 "
                      "0.0000000000 0.0000000000\"/>"),
            std::string::npos);
  EXPECT_NE(out->find("<origin xyz=\"0.0000000000 0.0000000000 -0.0400000000\" rpy=\"0 0 0\"/>"),
            std::string::npos);  // thumb_mcp: rpy from the default
  // These belong to names outside the tables or to tags other than origin and cylinder, so they
  // keep their blank before "/>".
  for (std::string_view untouched :
       {"<joint name=\"index_finger_mcp_flex\" type=\"revolute\">\n    <parent "
        "link=\"index_finger_metacarpal\" />\n    <child link=\"index_finger_proximal_abd\" />\n   "
        " <origin xyz=\"0 0 0\" />",
        "<origin xyz=\"0.0000000000 0.0050000000 0.0020000000\" rpy=\"0.0000000000 0.0000000000 "
        "0.0000000000\" />",
        "<box size=\"0.0056 0.009 0.0006\" />", "<sphere radius=\"0.0030000000\" />"}) {
    EXPECT_NE(out->find(untouched), std::string::npos) << untouched;
  }
}

TEST(GenerateUrdf, ReportsMalformedTemplatesAndCopiesOtherForms) {
  // The first 200 bytes end well before </robot>, leaving the root element open.
  const std::string cut(HAND_URDF_TEMPLATE.substr(0, 200));
  auto broken = generate_urdf(cut, testing::template_model());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("XML parse error: ")) << broken.error();
  auto mismatched = generate_urdf("<robot><link></joint></robot>", testing::template_model());
  ASSERT_FALSE(mismatched);
  // Byte 13 is where </joint> starts: 7 bytes of <robot> plus 6 of <link>.
  EXPECT_EQ(mismatched.error(),
            "XML parse error: end tag </joint> does not match <link> at byte 13");

  // Both names are in the tables, but the origin and cylinder use separate end tags, so the output
  // must equal the input byte for byte.
  const std::string pair_form =
      "<robot name=\"right_hand\">\n  <joint name=\"thumb_mcp\" type=\"revolute\">\n    <origin "
      "xyz=\"1 2 3\"></origin>\n  </joint>\n  <!-- c --><link name=\"thumb_proximal\"><visual "
      "name=\"thumb_proximal_line\"><geometry><cylinder radius=\"1\" length=\"2\"></cylinder>"
      "</geometry></visual></link>\n</robot>";
  auto copied = generate_urdf(pair_form, testing::template_model());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, pair_form);
}

TEST(FormatFixed10, SignsAndRounding) {
  // Adding 0.0 clears the sign of a negative zero, but -1e-12 is still negative when it is
  // rounded, so its sign stays.
  EXPECT_EQ(format_fixed10(-0.0), "0.0000000000");
  EXPECT_EQ(format_fixed10(-1e-12), "-0.0000000000");
  EXPECT_EQ(format_fixed10(0.00012345678951), "0.0001234568");
  EXPECT_EQ(format_vec3({1, -2, 0.5}), "1.0000000000 -2.0000000000 0.5000000000");
}

}  // namespace
}  // namespace ovix::korvel

/*
 * Runs the text edits on hand descriptions against the built-in template and against small
 * strings: swapping the root link, delimiting one element, mirroring across y and reading
 * three-number texts. The re-rooting tests cut pieces out of the template and join them into the
 * expected text, then convert back and read the result with the parser. Other tests walk tables of
 * inputs with the expected text, value or error message. Many expectations are whole strings, so a
 * change in number format, spacing or wording fails here even when the meaning stays the same.
 */
#include "korvel/urdf/reroot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/joint_limits.hpp"
#include "korvel/urdf/mirror.hpp"
#include "korvel/urdf/reader.hpp"

namespace ovix::korvel {
namespace {

/// The template text from `from` up to and including the next "  </link>\n".
std::string link_block(std::string_view text, std::string_view name) {
  // The closing quote in the pattern keeps "emf_tx" from matching a longer name such as
  // "emf_tx_base".
  const std::string start = "  <link name=\"" + std::string(name) + "\">";
  const auto a = text.find(start);
  // 10 is the length of "  </link>\n" (2 + 7 + 1), so `b` lies just past the line feed. The link
  // must exist and must not be an empty element, or the range would run on into a later link.
  const auto b = text.find("  </link>\n", a) + 10;
  return std::string(text.substr(a, b - a));
}

// Checks the forward text byte for byte, then the way back through the parser.
TEST(RerootUrdf, TemplateToWristBaseAndBack) {
  const std::string_view t = HAND_URDF_TEMPLATE;
  auto wrist = reroot_to_wrist_base(t);
  ASSERT_TRUE(wrist) << wrist.error().text();
  const std::string header =
      "<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n";
  const std::string wrist_link = link_block(t, "wrist");
  std::string tx_link = link_block(t, "emf_tx");
  // 22 is the length of the start tag with its two blanks of indentation: 14 up to the name, 6 for
  // "emf_tx" and 2 for the quote and bracket.
  tx_link.replace(0, 22, "  <link name=\"emf_tx_base\">");
  // The origin is the inverse of the template's edge. With no rotation that is plain negation: (0,
  // 0.03, 0.045) becomes (0, -0.03, -0.045).
  const std::string joint =
      "  <joint name=\"emf_tx_base_fixed\" type=\"fixed\">\n    <parent link=\"wrist\" />\n    "
      "<child link=\"emf_tx_base\" />\n    <origin xyz=\"0.0000000000 -0.0300000000 "
      "-0.0450000000\" "
      "rpy=\"0.0000000000 0.0000000000 0.0000000000\"/>\n  </joint>\n";
  // The wrist link is the last of the three moved blocks in the template, so the untouched text
  // starts right after it.
  const std::size_t rest = t.find(wrist_link) + wrist_link.size();
  EXPECT_EQ(*wrist, header + wrist_link + joint + tx_link + std::string(t.substr(rest)));

  auto back = reroot_to_tx_base(*wrist);
  ASSERT_TRUE(back) << back.error().text();
  auto robot = urdf::parse_urdf(*back);
  ASSERT_TRUE(robot) << robot.error();
  // The new root link is written first, which makes it the first link the parser reports.
  EXPECT_EQ(robot->links[0].name, "emf_tx");
  const urdf::Joint& j = robot->joints[0];
  EXPECT_EQ(j.name, "emf_tx_to_wrist");
  EXPECT_EQ(j.parent, "emf_tx");
  EXPECT_EQ(j.child, "wrist");
  // The joint is written anew on the way back, so its values are compared as numbers. Negating
  // -0.03 gives 0.03 again.
  EXPECT_NEAR(j.origin.xyz[1], 0.03, 1e-15);
  EXPECT_NEAR(j.origin.xyz[2], 0.045, 1e-15);
  // Everything after the transmitter joint is the template's text again.
  const std::string tail(t.substr(t.find("  <link name=\"wrist\">")));
  EXPECT_TRUE(back->ends_with(tail));
}

TEST(RerootUrdf, Failures) {
  // A text already in wrist-base form serves as the wrong input for the first case.
  auto wrist = reroot_to_wrist_base(HAND_URDF_TEMPLATE);
  ASSERT_TRUE(wrist);
  struct Case {
    std::string text;
    bool to_wrist;
    std::string error;
  };
  // The parser accepts single quotes, so this text gets past the joint check and fails only in the
  // block search, which looks for a double quote. 20 is the length of the replaced tag.
  std::string single_quoted(HAND_URDF_TEMPLATE);
  single_quoted.replace(single_quoted.find("<link name=\"emf_tx\">"), 20, "<link name='emf_tx'>");
  // The transmitter link as an empty element on the joint's line: the blocks overlap.
  std::string overlapping = std::string(HAND_URDF_TEMPLATE);
  const std::string tx_block = link_block(overlapping, "emf_tx");
  overlapping.erase(overlapping.find(tx_block), tx_block.size());
  // Only the two blanks before the joint are replaced, so link and joint share one line. A block
  // starts at the beginning of its line, hence both ranges begin at the same byte.
  overlapping.replace(overlapping.find("  <joint name=\"emf_tx_to_wrist\""), 2,
                      "  <link name=\"emf_tx\" /><!-- -->");
  const Case cases[] = {
      {*wrist, true,
       "missing expected joint 'emf_tx_to_wrist' \u2014 input URDF is not in tx-base form"},
      {std::string(HAND_URDF_TEMPLATE), false,
       "missing expected joint 'emf_tx_base_fixed' \u2014 input URDF is not in wrist-base form"},
      {"<robot><link", true, "URDF parse failed"},
      {single_quoted, true, "XML block boundary not found for link 'emf_tx'"},
      {overlapping, true, "XML block boundary not found for link 'wrist'"},
  };
  for (const Case& c : cases) {
    auto r = c.to_wrist ? reroot_to_wrist_base(c.text) : reroot_to_tx_base(c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // `text()` leaves out the reader's own message for a parse error, so kind and detail are checked
  // apart from it.
  auto parse = reroot_to_wrist_base("<robot><link");
  EXPECT_EQ(parse.error().kind, UrdfEditError::Kind::Parse);
  EXPECT_FALSE(parse.error().detail.empty());
}

// An empty element ends at its own "/>". Searching for the next "</link>" instead would swallow
// the joint and the wrist link.
TEST(RerootUrdf, EmptyTransmitterLinkStillReroots) {
  std::string text(HAND_URDF_TEMPLATE);
  const std::string tx_block = link_block(text, "emf_tx");
  text.replace(text.find(tx_block), tx_block.size(), "  <link name=\"emf_tx\" />\n");
  auto out = reroot_to_wrist_base(text);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_NE(out->find("</joint>\n  <link name=\"emf_tx_base\" />\n"), std::string::npos);
}

// "wrist" must not match "wrist_x", blanks may stand before the closing bracket, and a tag may
// span lines. The block of "e" stops at "/>" because an "x" follows it and not a line feed.
TEST(FindXmlBlock, Boundaries) {
  const std::string text =
      "<a>\n  <link name=\"wrist_x\"/>\n  <link name=\"wrist\"  >\n  </link>"
      "\n<link name=\"e\"\n/>x";
  auto b = find_xml_block(text, "link", "wrist");
  ASSERT_TRUE(b);
  EXPECT_EQ(text.substr(b->first, b->second - b->first), "  <link name=\"wrist\"  >\n  </link>\n");
  auto e = find_xml_block(text, "link", "e");
  ASSERT_TRUE(e);
  EXPECT_EQ(text.substr(e->first, e->second - e->first), "<link name=\"e\"\n/>");
  EXPECT_FALSE(find_xml_block(text, "link", "none"));
  // A start tag without its end tag has no range.
  EXPECT_FALSE(find_xml_block("<joint name=\"j\">", "joint", "j"));
}

TEST(MirrorUrdfY, MirrorsTheTemplate) {
  auto m = mirror_urdf_y(HAND_URDF_TEMPLATE);
  ASSERT_TRUE(m) << m.error();
  EXPECT_NE(m->find("<robot name=\"left_hand\">"), std::string::npos);
  EXPECT_TRUE(is_left_hand_urdf(*m));
  EXPECT_FALSE(is_left_hand_urdf(HAND_URDF_TEMPLATE));
  // Mirroring negates y of `xyz` and the first and third angle of `rpy`. The last text shows that
  // a negated zero is printed without a minus sign.
  for (std::string_view want :
       {"<origin xyz=\"0.0000000000 0.0020000000 0.0000000000\" rpy=\"1.5707963268 0.0000000000 "
        "0.0000000000\" />",
        "<origin xyz=\"0.0000000000 -0.0300000000 0.0450000000\" rpy=\"0.0000000000 0.0000000000 "
        "0.0000000000\" />",
        "<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" />"}) {
    EXPECT_NE(m->find(want), std::string::npos) << want;
  }
  auto twice = mirror_urdf_y(*m);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(is_left_hand_urdf(*twice));
  auto a = urdf::parse_urdf(HAND_URDF_TEMPLATE), b = urdf::parse_urdf(*twice);
  ASSERT_TRUE(a && b);
  for (std::size_t j = 0; j < a->joints.size(); ++j) {
    for (int k = 0; k < 3; ++k) {
      // 5e-11 is half of the last of the ten printed decimals, the most that rounding to this
      // format can shift a value.
      EXPECT_NEAR(a->joints[j].origin.xyz[k], b->joints[j].origin.xyz[k], 5e-11);
      EXPECT_NEAR(a->joints[j].origin.rpy[k], b->joints[j].origin.rpy[k], 5e-11);
    }
  }
  // After two passes the numbers already have the printed form, so two more passes must give the
  // same bytes.
  auto four = mirror_urdf_y(*mirror_urdf_y(*twice));
  EXPECT_EQ(*four, *twice);  // the element form is a fixed point
}

TEST(MirrorUrdfY, EdgeCases) {
  struct Case {
    std::string in;
    std::string out;  // empty: same as in
    std::string error;
  };
  // An origin with `rpy` before `xyz`, or with a separate end tag, stays as it is. A no-break
  // space and an em space count as blanks. With two bad values the error names the first one met:
  // `xyz` before `rpy`, and an earlier element before a later one.
  const Case cases[] = {
      {"<origin rpy=\"1 2 3\" xyz=\"1 2 3\"/>", "", ""},
      {"<origin xyz=\"1 2 3\"></origin>", "", ""},
      {"<origin\u00a0xyz=\"1\u20032 3\"\t/>",
       "<origin xyz=\"1.0000000000 -2.0000000000 3.0000000000\" />", ""},
      {"<origin\n xyz=\"0 0 0\" rpy=\"0.1 0.2 0.3\"/>",
       "<origin xyz=\"0.0000000000 0.0000000000 0.0000000000\" rpy=\"-0.1000000000 0.2000000000 "
       "-0.3000000000\" />",
       ""},
      {"<origin xyz=\"1 2\"/>", "", "expected 3 components, got 2: \"1 2\""},
      {"<origin xyz=\"1 a 3\" rpy=\"x\"/>", "", "parse \"a\": invalid float literal"},
      {"<origin xyz=\"1 2 3\" rpy=\"x\"/><origin xyz=\"q\"/>", "",
       "expected 3 components, got 1: \"x\""},
      {"<robot name=\"left_hand\"><robot name=\"right_hand\">",
       "<robot name=\"right_hand\"><robot name=\"left_hand\">", ""},
      {"no origin here", "", ""},
  };
  for (const Case& c : cases) {
    auto r = mirror_urdf_y(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out.empty() ? c.in : c.out);
  }
}

TEST(ParseVec3, Texts) {
  struct Case {
    std::string text;
    Vec3 value;
    std::string error;
  };
  const double inf = HUGE_VAL;
  const Case cases[] = {
      {"1 2 3", {1, 2, 3}, ""},
      {"  -1.5\t+2e1\n.5 ", {-1.5, 20, 0.5}, ""},
      {"1\u00a02\u30003", {1, 2, 3}, ""},
      {"INF -Infinity 5.", {inf, -inf, 5}, ""},
      {"1e999 -0 1e-999", {inf, 0, 0}, ""},
      {"1 2", {}, "expected 3 components, got 2: \"1 2\""},
      {"", {}, "expected 3 components, got 0: \"\""},
      {"1 2 3 4", {}, "expected 3 components, got 4: \"1 2 3 4\""},
      {"1 \"2\"\t3\\", {}, "parse \"\\\"2\\\"\": invalid float literal"},
      {"1 0x3 2", {}, "parse \"0x3\": invalid float literal"},
      {"1 2 e5", {}, "parse \"e5\": invalid float literal"},
      {"1 2 nan(1)", {}, "parse \"nan(1)\": invalid float literal"},
  };
  for (const Case& c : cases) {
    auto r = parse_vec3(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  // NaN is unequal to itself, so it cannot stand in the table above.
  auto nan = parse_vec3("nan NaN -nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan((*nan)[0]) && std::isnan((*nan)[2]));
  auto tab = parse_vec3("1\t2");
  EXPECT_EQ(tab.error(), "expected 3 components, got 2: \"1\\t2\"");
}

}  // namespace
}  // namespace ovix::korvel

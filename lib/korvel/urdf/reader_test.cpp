/*
 * Pins down what parse_urdf accepts, what it stores and the exact wording of its errors. Many
 * checks share one small description, kArm, which the first test reads field by field and arm_with
 * turns into broken variants by a single text replacement. Those replacements match literally, so
 * changing the spacing or quoting in kArm can break the error cases. A generated chain covers size
 * and separate trees, and a temporary file covers load_urdf_file.
 */
#include "korvel/urdf/reader.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace ovix::korvel::urdf {
namespace {

// One chain, base -> upper -> tool -> tip, with joints written between the links. It mixes in
// cases the reader treats specially: an ignored material, a leading plus, joints without an origin
// or an axis, an axis that is not unit length, and a type text that becomes Fixed.
constexpr std::string_view kArm = R"(<?xml version="1.0"?>
<robot name="arm">
  <material name="grey"><color rgba="0.5 0.5 0.5 1"/></material>
  <link name="base">
    <visual name="body">
      <origin xyz="0 0 0.1" rpy="0 0 1.5"/>
      <geometry><mesh filename="../mesh/base.STL" scale="0.001 0.001 0.001"/></geometry>
    </visual>
    <collision><geometry><box size="0.1 0.2 0.3"/></geometry></collision>
  </link>
  <joint name="shoulder" type="continuous">
    <parent link="base"/>
    <child link="upper"/>
    <origin xyz="+1 -2e-3 3.5" />
    <axis xyz="0 0 2"/>
  </joint>
  <link name="upper"><visual><geometry><cylinder radius="0.01" length="0.2"/></geometry></visual></link>
  <joint name="slide" type="prismatic">
    <parent link="upper"/><child link="tool"/>
    <limit lower="-0.5" upper="0.5" effort="10" velocity="1"/>
  </joint>
  <link name="tool"/>
  <joint name="weld" type="floating"><parent link="tool"/><child link="tip"/></joint>
  <link name="tip"><visual><geometry><sphere radius="0.004"/></geometry></visual></link>
</robot>)";

TEST(UrdfReader, ReadsLinksJointsAndShapesInDocumentOrder) {
  auto robot = parse_urdf(kArm);
  ASSERT_TRUE(robot) << robot.error();
  EXPECT_EQ(robot->name, "arm");
  ASSERT_EQ(robot->links.size(), 4u);
  EXPECT_EQ(robot->links[0].name, "base");
  EXPECT_EQ(robot->links[1].name, "upper");
  EXPECT_EQ(robot->links[3].name, "tip");
  const Shape& body = robot->links[0].visuals.at(0);
  EXPECT_EQ(body.name, "body");
  // Exact comparison of doubles works here, since the text "0.1" and the literal 0.1 round to the
  // same nearest value.
  EXPECT_EQ(body.origin.xyz, (Vec3{0, 0, 0.1}));
  EXPECT_EQ(body.origin.rpy, (Vec3{0, 0, 1.5}));
  EXPECT_EQ(body.geometry.kind, GeometryKind::Mesh);
  EXPECT_EQ(body.geometry.filename, "../mesh/base.STL");
  EXPECT_EQ(body.geometry.scale, (Vec3{0.001, 0.001, 0.001}));
  ASSERT_EQ(robot->links[0].collisions.size(), 1u);
  EXPECT_EQ(robot->links[0].collisions[0].geometry.kind, GeometryKind::Box);
  EXPECT_EQ(robot->links[0].collisions[0].geometry.size, (Vec3{0.1, 0.2, 0.3}));
  EXPECT_EQ(robot->links[1].visuals[0].geometry.kind, GeometryKind::Cylinder);
  EXPECT_EQ(robot->links[1].visuals[0].geometry.length, 0.2);
  EXPECT_EQ(robot->links[3].visuals[0].geometry.radius, 0.004);

  ASSERT_EQ(robot->joints.size(), 3u);
  const Joint& shoulder = robot->joints[0];
  EXPECT_EQ(shoulder.type, "continuous");
  EXPECT_EQ(shoulder.kind, JointKind::Revolute);
  EXPECT_EQ(shoulder.parent, "base");
  EXPECT_EQ(shoulder.child, "upper");
  EXPECT_EQ(shoulder.origin.xyz, (Vec3{1, -2e-3, 3.5}));
  EXPECT_EQ(shoulder.origin.rpy, (Vec3{0, 0, 0}));
  EXPECT_EQ(shoulder.axis, (Vec3{0, 0, 2}));
  EXPECT_FALSE(shoulder.limit);
  const Joint& slide = robot->joints[1];
  EXPECT_EQ(slide.kind, JointKind::Prismatic);
  // slide has neither an axis nor an origin element, so these are the record's defaults.
  EXPECT_EQ(slide.axis, (Vec3{1, 0, 0}));
  EXPECT_EQ(slide.origin.xyz, (Vec3{0, 0, 0}));
  ASSERT_TRUE(slide.limit);
  EXPECT_EQ(slide.limit->lower, -0.5);
  EXPECT_EQ(slide.limit->velocity, 1);
  EXPECT_EQ(robot->joints[2].type, "floating");
  EXPECT_EQ(robot->joints[2].kind, JointKind::Fixed);

  // Compares addresses: the lookup must return the element inside joints, not a copy.
  EXPECT_EQ(robot->find_joint("slide"), &robot->joints[1]);
  EXPECT_EQ(robot->find_joint("nope"), nullptr);
  EXPECT_EQ(robot->parent_joint("base"), std::nullopt);
  EXPECT_EQ(robot->parent_joint("tool"), 1u);
  // weld (2) hangs from tool, slide (1) from upper and shoulder (0) from base, so the climb
  // gathers 2, 1, 0 and the result is turned round to start at the root.
  EXPECT_EQ(robot->chain_to(2), (std::vector<std::size_t>{0, 1, 2}));
}

// Replaces the first occurrence only, so from must be long enough to pick the intended place:
// radius="0.01" is found in the cylinder and not in the sphere.
std::string arm_with(std::string_view from, std::string_view to) {
  std::string text(kArm);
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(UrdfReader, RefusesBrokenDescriptions) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Some cases also fix the order of checks. Renaming link tool to upper leaves two joints naming
  // a missing tool, yet the duplicate name must be reported. "inf" reads as a number and is
  // refused as non-finite, while "1e999" does not read at all. In the first text, 16 + 15 bytes of
  // start tags and the "</" come before the reported place, giving offset 33 and column 34.
  const Case cases[] = {
      {"<robot name=\"r\"><link name=\"a\"></robot>",
       "XML parse error at line 1 column 34: Start-end tags mismatch"},
      {"<robot name=\"r\">\n  <link name=\"a\"",
       "XML parse error at line 2 column 16: "
       "Error parsing start element tag"},
      {"", "XML parse error at line 1 column 1: No document element found"},
      {"<model/>", "the document element is not <robot>"},
      {arm_with("<link name=\"tool\"/>", "<link name=\"upper\"/>"), "duplicate link name 'upper'"},
      {arm_with("<child link=\"tool\"/>", "<child link=\"hand\"/>"),
       "joint 'slide' names a missing child link 'hand'"},
      {arm_with("<parent link=\"tool\"/>", "<parent link=\"elbow\"/>"),
       "joint 'weld' names a missing parent link 'elbow'"},
      {arm_with("<child link=\"tip\"/>", "<child link=\"upper\"/>"),
       "link 'upper' has two parent joints, 'shoulder' and 'weld'"},
      // base -> upper -> tool -> base: no root left for these three links.
      {arm_with("<parent link=\"tool\"/><child link=\"tip\"/>",
                "<parent link=\"tool\"/><child link=\"base\"/>"),
       "joints form a cycle through link 'base'"},
      {arm_with("<parent link=\"tool\"/><child link=\"tip\"/>",
                "<parent link=\"tip\"/><child link=\"tip\"/>"),
       "joints form a cycle through link 'tip'"},
      {arm_with("xyz=\"+1 -2e-3 3.5\"", "xyz=\"1 nan 3\""),
       "joint 'shoulder' origin xyz: non-finite number \"nan\""},
      {arm_with("xyz=\"+1 -2e-3 3.5\"", "xyz=\"1 inf 3\""),
       "joint 'shoulder' origin xyz: non-finite number \"inf\""},
      {arm_with("xyz=\"+1 -2e-3 3.5\"", "xyz=\"1 1e999 3\""),
       "joint 'shoulder' origin xyz: invalid number \"1e999\""},
      {arm_with("xyz=\"+1 -2e-3 3.5\"", "xyz=\"1 2\""),
       "joint 'shoulder' origin xyz: expected 3 numbers in \"1 2\""},
      {arm_with("xyz=\"+1 -2e-3 3.5\"", "xyz=\"1 2 3 4\""),
       "joint 'shoulder' origin xyz: expected 3 numbers in \"1 2 3 4\""},
      {arm_with("xyz=\"+1 -2e-3 3.5\"", "xyz=\"1 2,0 3\""),
       "joint 'shoulder' origin xyz: invalid number \"2,0\""},
      {arm_with("<axis xyz=\"0 0 2\"/>", "<axis xyz=\"0 0 -0\"/>"),
       "joint 'shoulder' has a zero axis"},
      {arm_with("rpy=\"0 0 1.5\"", "rpy=\"0 0 NaN\""),
       "link 'base' visual origin rpy: non-finite number \"NaN\""},
      {arm_with("radius=\"0.01\"", "radius=\"x\""),
       "link 'upper' visual cylinder radius: invalid number \"x\""},
      {arm_with("lower=\"-0.5\"", "lower=\"-inf\""),
       "joint 'slide' limit lower: non-finite number \"-inf\""},
      {arm_with(" type=\"prismatic\"", ""), "joint 'slide' has no type"},
      {arm_with("<parent link=\"upper\"/>", ""), "joint 'slide' has no parent link"},
      {arm_with("<link name=\"tool\"/>", "<link/>"), "link without a name"},
  };
  for (const Case& c : cases) {
    auto robot = parse_urdf(c.text);
    // Stops at the first text wrongly accepted, because error() needs a result without a value;
    // the EXPECT after it lets the other cases run on after a wrong message.
    ASSERT_FALSE(robot) << c.text;
    EXPECT_EQ(robot.error(), c.error) << c.text;
  }
}

TEST(UrdfReader, LongChainAndForestLoad) {
  // A 400-link chain loads without recursion; a second, separate tree is allowed.
  std::string text = "<robot name=\"long\"><link name=\"l0\"/>";
  // Joint "j1" is stored at index 0, so joint i has index i - 1 and the last, "j399", has index
  // 398.
  for (int i = 1; i < 400; ++i) {
    text += "<link name=\"l" + std::to_string(i) + "\"/><joint name=\"j" + std::to_string(i) +
            "\" type=\"revolute\"><parent link=\"l" + std::to_string(i - 1) +
            "\"/><child link=\"l" + std::to_string(i) + "\"/></joint>";
  }
  // A link that no joint names is a second root, which check_tree accepts because it looks for
  // cycles and not for a single root.
  text += "<link name=\"alone\"/></robot>";
  auto robot = parse_urdf(text);
  ASSERT_TRUE(robot) << robot.error();
  EXPECT_EQ(robot->chain_to(398).size(), 399u);
  EXPECT_EQ(robot->chain_to(398).front(), 0u);
}

TEST(UrdfReader, LoadsFilesAndReportsUnreadableOnes) {
  const test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  std::filesystem::path file = dir / "arm.urdf";
  // The temporary stream is closed at the end of this statement, so the text is fully written
  // before the load opens the file.
  std::ofstream(file) << kArm;
  auto robot = load_urdf_file(file.string());
  ASSERT_TRUE(robot) << robot.error();
  EXPECT_EQ(robot->joints.size(), 3u);
  auto missing = load_urdf_file((dir / "none.urdf").string());
  ASSERT_FALSE(missing);
  // The tail is the system's own text for a missing file, so this expectation depends on the
  // platform's wording.
  EXPECT_EQ(missing.error(), "cannot open file: No such file or directory");
}

}  // namespace
}  // namespace ovix::korvel::urdf

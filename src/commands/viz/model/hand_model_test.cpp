/*
 * Checks the hand model from URDF text through to moving fingertips, together with the STL reader
 * it relies on. Most build cases take the embedded right-hand URDF, change one piece of its text
 * and build it over the embedded meshes, so a failure can be tied to that one edit. The frame
 * tests apply joint frames to a built model and look at positions and tip poses. The reader tests
 * make small STL files in memory, some of which contradict their own triangle count.
 */
#include "commands/viz/model/hand_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "commands/viz/model/model_load.hpp"
#include "commands/viz/model/stl.hpp"

namespace ovix::cli::viz {
namespace {

// What model_asset_budget leaves of 8 MiB: 8,388,608 - 1,048,576.
constexpr std::uint64_t kBudget = 7'340'032;

// A missing asset gives an empty string, which a test can assert on before editing the text.
std::string embedded_text(const std::string& path) {
  const auto bytes = sdk::embedded_model_asset(path);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
               : std::string();
}

// Changes the first occurrence only. If `from` is absent the test fails, since the case would
// otherwise run on unedited text and prove nothing.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The right hand's embedded description with `urdf` as its text, built over its own meshes.
Result<HandModel, std::string> build_right(const std::string& urdf,
                                           std::uint64_t budget = kBudget) {
  const std::string path = "assets/viz/hand2/urdf/right.urdf";
  auto description = sdk::validate_urdf(path, urdf);
  if (!description) return fail(description.error().message());
  // Loading uses the full kBudget whatever `budget` is, so a small `budget` is refused by
  // build_hand_model's own check and not by the loader.
  auto assets = load_embedded_model_assets(*description, kBudget);
  if (!assets) return fail(assets.error());
  return build_hand_model(*description, *assets, 1, budget);
}

TEST(HandModel, EmbeddedModelsBuildForBothSides) {
  for (int side : {0, 1}) {
    auto loaded = load_viewer_hand_model("ZH2K00000001", side, 8 * 1024 * 1024, DescriptionHosts{});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->standard);
    const HandSceneModel& m = loaded->model.scene;
    EXPECT_EQ(m.side, side);
    EXPECT_EQ(m.root_link, side == 0 ? "l_wrist" : "r_wrist");
    EXPECT_EQ(m.joint_table.size(), 20u);
    // The two ends of the table, the thumb's first joint and the pinky's last, pin down its
    // direction.
    EXPECT_EQ(m.joint_table.at(hand_joint_name(side, 0)), 0);
    EXPECT_EQ(m.joint_table.at(hand_joint_name(side, 19)), 19);
    EXPECT_FALSE(m.visuals.empty());
    EXPECT_EQ(m.visuals[0].entity_path, "viz/hand/model/visual_00");
    // No frame has been applied yet: the build itself places the tips with all positions at zero.
    for (int f = 0; f < 5; ++f) EXPECT_TRUE(m.tip_sensor_poses[f]) << f;
  }
  for (const char* side : {"left", "right"}) {
    auto glove = load_viewer_glove_model("ZG1E00000001", side, 8 * 1024 * 1024, DescriptionHosts{});
    ASSERT_TRUE(glove) << glove.error();
    EXPECT_EQ(glove->side, side);
    // The embedded glove description names no "emf_tx_base" or "_rx_coil" link: no meshes of
    // its own, the scene draws the embedded ones.
    EXPECT_FALSE(glove->meshes);
  }
  // An unknown side: every source is named, in source order.
  const auto unknown =
      load_viewer_glove_model("XX-1", "unknown", 8 * 1024 * 1024, DescriptionHosts{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "no model assets are available for this device: Selected: no SN URDF rule matched "
            "serial number XX-1; "
            "Default: cannot select a Default model without known handedness; Embedded: cannot "
            "select a Embedded "
            "model without known handedness");
}

TEST(HandModel, BuildChecksInTheirOrder) {
  const std::string urdf = embedded_text("assets/viz/hand2/urdf/right.urdf");
  ASSERT_FALSE(urdf.empty());
  // Ends with "</robot>" because it is put in place of the closing tag. The braces take the joint
  // type, so the same text serves a refused revolute joint and an accepted fixed one.
  const std::string extra_joint =
      "<link name=\"r_extra\"/><joint name=\"r_extra_joint\" type=\"{}\"><parent link=\"r_wrist\"/>"
      "<child link=\"r_extra\"/><axis xyz=\"1 0 0\"/><limit lower=\"0\" upper=\"1\" effort=\"1\" "
      "velocity=\"1\"/></joint></robot>";
  // Each edit has to get past the checks that come before the one it aims at. The tip frame row
  // therefore renames both the link and the joint's child: the URDF still hangs together, and only
  // the search for the ring finger's frame fails.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: builds
  } cases[] = {
      {"as embedded", urdf, ""},
      {"a table joint missing", replace(urdf, "\"r_thumb_ip\"", "\"r_thumb_tip\""),
       "embedded hand URDF is missing joint r_thumb_ip"},
      {"a table joint prismatic",
       replace(urdf, "name=\"r_pinky_dip\" type=\"revolute\"",
               "name=\"r_pinky_dip\" type=\"prismatic\""),
       "embedded hand joint r_pinky_dip is not revolute"},
      {"a table joint continuous",
       replace(urdf, "name=\"r_pinky_dip\" type=\"revolute\"",
               "name=\"r_pinky_dip\" type=\"continuous\""),
       ""},
      {"an extra revolute joint",
       replace(urdf, "</robot>", fmt::format(fmt::runtime(extra_joint), "revolute")),
       "embedded hand URDF has unmapped actuated joints: r_extra_joint"},
      {"an extra fixed joint",
       replace(urdf, "</robot>", fmt::format(fmt::runtime(extra_joint), "fixed")), ""},
      {"a box visual",
       replace(
           urdf,
           "<visual><geometry><mesh filename=\"../mesh/right/r_mount.STL\"/></geometry></visual>",
           "<visual><geometry><box size=\"1 1 1\"/></geometry></visual>"),
       "embedded hand link r_mount uses unsupported non-mesh geometry"},
      {"a joint from a link the root does not reach",
       replace(urdf, "</robot>",
               "<link name=\"r_loose\"/><link name=\"r_loose_child\"/><joint "
               "name=\"r_loose_joint\" type=\"fixed\"><parent link=\"r_loose\"/><child "
               "link=\"r_loose_child\"/></joint></robot>"),
       "failed to resolve hand URDF joints: r_loose_joint"},
      {"no tip sensor frame",
       replace(replace(urdf, "<child link=\"r_ring_finger_tip_sensor_frame\"/>",
                       "<child link=\"r_ring_tip\"/>"),
               "<link name=\"r_ring_finger_tip_sensor_frame\">", "<link name=\"r_ring_tip\">"),
       "embedded hand URDF is missing ring tip sensor frame"},
  };
  for (const auto& c : cases) {
    const auto built = build_right(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(built) << c.name << ": " << (built ? "" : built.error());
    } else {
      ASSERT_FALSE(built) << c.name;
      // Only the start is compared, so a message may go on after the expected text.
      EXPECT_TRUE(built.error().starts_with(c.error)) << c.name << ": " << built.error();
    }
  }
}

TEST(HandModel, BudgetsAndVisualNumbering) {
  EXPECT_EQ(model_asset_budget(8 * 1024 * 1024), 7'340'032u);
  // Exactly 1 MiB leaves 0 by subtraction; one byte less would wrap without the guard.
  EXPECT_EQ(model_asset_budget(1024 * 1024), 0u);
  EXPECT_EQ(model_asset_budget(1024 * 1024 - 1), 0u);
  const std::string urdf = embedded_text("assets/viz/hand2/urdf/right.urdf");
  auto built = build_right(urdf);
  ASSERT_TRUE(built) << built.error();
  std::uint64_t visual_bytes = 0;
  // Adds up per visual, as the build does, so a mesh shared by several visuals is counted each
  // time.
  for (const auto& v : built->scene.visuals) visual_bytes += v.stl.size();
  // The visual bytes must stay strictly below the budget.
  const auto at = build_right(urdf, visual_bytes);
  ASSERT_FALSE(at);
  EXPECT_EQ(
      at.error(),
      fmt::format("hand model visual assets need {} bytes, exceeding the visualization history "
                  "budget",
                  visual_bytes));
  // One byte more is enough, which fixes the limit at "total >= budget is refused".
  EXPECT_TRUE(build_right(urdf, visual_bytes + 1));
  // The asset loading step: the URDF and meshes together, strictly below the budget.
  auto description = sdk::validate_urdf("assets/viz/hand2/urdf/right.urdf", urdf);
  ASSERT_TRUE(description);
  auto all = load_embedded_model_assets(*description, kBudget);
  ASSERT_TRUE(all);
  // The loader's total includes the URDF text, unlike the build's, which counts visual bytes
  // alone.
  std::uint64_t total = urdf.size();
  for (const auto& [path, bytes] : *all) total += bytes->size();
  const auto refused = load_embedded_model_assets(*description, total);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      fmt::format("model assets need {} bytes, exceeding the {}-byte visualization history budget",
                  total, total));
  EXPECT_TRUE(load_embedded_model_assets(*description, total + 1));
  // The 101st visual is "visual_100": two digits are a minimum width.
  std::string many;
  // All 101 visuals name the same mesh file, so no new asset is needed, yet each one adds that
  // file's size to the build's total.
  for (int i = 0; i < 101; ++i)
    many += "<visual><geometry><mesh filename=\"../mesh/right/r_wrist.STL\"/></geometry></visual>";
  auto big =
      build_right(replace(urdf, "<link name=\"r_wrist\">", "<link name=\"r_wrist\">" + many));
  ASSERT_TRUE(big) << big.error();
  // The embedded visuals come on top of the 101 added ones, so index 100 exists.
  ASSERT_GT(big->scene.visuals.size(), 101u);
  EXPECT_EQ(big->scene.visuals[100].entity_path, "viz/hand/model/visual_100");
}

// The joints may come in any order in the file: with every joint listed after the ones that
// hang from it, the fingertips sit exactly where they do with the file as embedded.
TEST(HandModel, JointsListedBeforeTheirParentsPlaceTheTipsAlike) {
  const std::string urdf = embedded_text("assets/viz/hand2/urdf/right.urdf");
  ASSERT_FALSE(urdf.empty());
  std::vector<std::string> joints;
  std::string rest = urdf;
  // Cuts the joints out one at a time. Each search restarts from the beginning because the text
  // has just been shortened. The space after "<joint" keeps the match to opening tags with
  // attributes.
  for (auto at = rest.find("<joint "); at != std::string::npos; at = rest.find("<joint ")) {
    const auto end = rest.find("</joint>", at) + std::string("</joint>").size();
    joints.push_back(rest.substr(at, end - at));
    rest.erase(at, end - at);
  }
  // The 20 table joints and 6 fixed ones. The count shows that the cutting took every joint before
  // the comparison relies on it.
  ASSERT_EQ(joints.size(), 26u);
  std::string reversed;
  for (auto it = joints.rbegin(); it != joints.rend(); ++it) reversed += *it;
  auto as_embedded = build_right(urdf);
  auto turned = build_right(replace(rest, "</robot>", reversed + "</robot>"));
  ASSERT_TRUE(as_embedded) << as_embedded.error();
  ASSERT_TRUE(turned) << turned.error();
  core::JointStateFrame f;
  // Skipping multiples of five leaves the 20 valid ids. Each joint gets its own non-zero angle,
  // from 0.03 to 0.72, so swapped joints would show up in the tip poses.
  for (int nid = 1; nid <= 24; ++nid) {
    if (nid % 5 != 0) f.joints.push_back({static_cast<std::uint8_t>(nid), 0.03f * nid, 0, 0});
  }
  // apply_joint_frame refuses a frame whose declared count differs from what it carries.
  f.num_joints = static_cast<std::uint8_t>(f.joints.size());
  ASSERT_TRUE(apply_joint_frame(*as_embedded, f));
  ASSERT_TRUE(apply_joint_frame(*turned, f));
  for (int finger = 0; finger < 5; ++finger) {
    ASSERT_TRUE(as_embedded->scene.tip_sensor_poses[finger]);
    // Exact equality is fair here: the order of the steps may differ, but each tip's chain
    // multiplies the same matrices in the same sequence.
    EXPECT_EQ(as_embedded->scene.tip_sensor_poses[finger], turned->scene.tip_sensor_poses[finger])
        << hand_finger_name(finger);
  }
}

TEST(HandModel, JointFramesMoveTheModelOrAreRefusedWhole) {
  auto loaded = load_viewer_hand_model("ZH2K00000001", 1, 8 * 1024 * 1024, DescriptionHosts{});
  ASSERT_TRUE(loaded);
  HandModel& model = loaded->model;
  // Without `declared` the frame announces as many entries as it carries; passing a number lets a
  // case contradict that.
  const auto frame = [](std::vector<std::pair<int, float>> entries, int declared = -1) {
    core::JointStateFrame f;
    f.header.timestamp_us = 77;
    for (auto [nid, pos] : entries) f.joints.push_back({static_cast<std::uint8_t>(nid), pos, 0, 0});
    f.num_joints =
        static_cast<std::uint8_t>(declared >= 0 ? declared : static_cast<int>(entries.size()));
    return f;
  };
  const float nan = std::nanf("");
  // The nid 5 row starts with a valid entry for nid 1. Had the frame been applied entry by entry,
  // positions[0] would be 0.5 by the time nid 5 is refused, and the check in the loop would catch
  // it.
  const struct {
    const char* name;
    core::JointStateFrame f;
    std::string error;
  } refused[] = {
      {"declared 20, carries 1", frame({{1, 0.5f}}, 20),
       "joint frame declares 20 entries but carries 1"},
      {"nid 5", frame({{1, 0.5f}, {5, 0.1f}}), "joint frame contains invalid joint nid 5"},
      {"nid 0", frame({{0, 0.1f}}), "joint frame contains invalid joint nid 0"},
      {"nid 25", frame({{25, 0.1f}}), "joint frame contains invalid joint nid 25"},
      {"nid 26", frame({{26, 0.1f}}), "joint frame contains invalid joint nid 26"},
      {"a repeat", frame({{2, 0.1f}, {2, 0.2f}}), "joint frame repeats nid 2"},
      {"NaN", frame({{3, nan}}), "joint nid 3 has non-finite position"},
  };
  for (const auto& c : refused) {
    const auto r = apply_joint_frame(model, c.f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(model.scene.positions[0], 0.0f) << c.name << ": a refused frame moves nothing";
  }
  // Taken by value, because the next frame overwrites the pose in the model.
  const auto before = *model.scene.tip_sensor_poses[0];
  auto one = apply_joint_frame(model, frame({{1, 0.5f}}));
  ASSERT_TRUE(one) << one.error();
  // One of the 20 joints was carried, so 19 are absent.
  EXPECT_EQ(one->absent, 19u);
  EXPECT_EQ(one->timestamp_us, 77u);
  EXPECT_EQ(model.scene.positions[0], 0.5f);
  EXPECT_NE(*model.scene.tip_sensor_poses[0], before)
      << "the thumb's tip moved with its first joint";
  // The same model is used again, so this frame also shows whether the thumb's 0.5 from the
  // previous one survives.
  auto pinky = apply_joint_frame(model, frame({{24, 0.25f}}));
  ASSERT_TRUE(pinky);
  EXPECT_EQ(model.scene.positions[19], 0.25f);
  EXPECT_EQ(model.scene.positions[0], 0.5f) << "joints a frame does not carry keep their positions";
  EXPECT_EQ(joint_index_of_nid(24), 19);
  // The multiples of five up to 25, and 0 and 26 just outside the range.
  for (unsigned nid : {0u, 5u, 10u, 15u, 20u, 25u, 26u})
    EXPECT_FALSE(joint_index_of_nid(nid)) << nid;
}

// `announced` goes into the header and `carried` decides the real size, so the two can disagree.
// `value` becomes the first x coordinate of each triangle, which is how a NaN gets in.
std::vector<std::uint8_t> binary_stl(std::uint32_t announced, std::uint32_t carried,
                                     float value = 1.0f) {
  // 84 bytes of header and count, then 50 per triangle: three triangles make 234 bytes.
  std::vector<std::uint8_t> b(84 + 50 * carried, 0);
  std::memcpy(b.data() + 80, &announced, 4);
  for (std::uint32_t t = 0; t < carried; ++t) {
    for (int k = 0; k < 9; ++k) {
      const float v = k == 0 ? value : static_cast<float>(t + k) * 0.01f;
      // The 12 skipped bytes are the normal, left at zero. Copying with memcpy avoids writing
      // floats through a misaligned pointer, as the records are 50 bytes apart.
      std::memcpy(b.data() + 84 + 50 * t + 12 + 4 * k, &v, 4);
    }
  }
  return b;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(StlReader, BinaryAsciiAndLyingFiles) {
  const std::string ascii =
      "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 2 "
      "0\nendloop\nendfacet\n"
      "endsolid a\n";
  // In the row without an end, dropping 10 characters leaves a lone "e" of the 11-character last
  // line, so the facet is complete and only "endsolid" is missing. The two wrong counts must be
  // refused in both directions, too large and too small.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: reads
    std::size_t triangles;
  } cases[] = {
      {"binary", binary_stl(3, 3), "", 3},
      {"binary with no triangles", binary_stl(0, 0), "STL mesh m contains no triangles", 0},
      {"a count larger than the file", binary_stl(0x7fffffff, 2),
       "invalid STL mesh m: not an STL file", 0},
      {"a count smaller than the file", binary_stl(1, 2), "invalid STL mesh m: not an STL file", 0},
      {"binary NaN", binary_stl(1, 1, std::nanf("")), "STL mesh m contains non-finite vertices", 0},
      {"ascii", bytes_of(ascii), "", 1},
      {"ascii without end", bytes_of(ascii.substr(0, ascii.size() - 10)),
       "invalid STL mesh m: missing endsolid", 0},
      {"ascii nan", bytes_of(replace(ascii, "vertex 1 0 0", "vertex nan 0 0")),
       "STL mesh m contains non-finite", 0},
      {"empty", {}, "invalid STL mesh m: not an STL file", 0},
  };
  for (const auto& c : cases) {
    const auto bounds = stl_mesh_bounds(c.bytes, "m");
    if (c.error.empty()) {
      ASSERT_TRUE(bounds) << c.name << ": " << bounds.error();
      // The result is used without a check of its own because stl_mesh_bounds has just accepted
      // the same bytes.
      EXPECT_EQ(read_stl(c.bytes)->size(), c.triangles) << c.name;
    } else {
      ASSERT_FALSE(bounds) << c.name;
      EXPECT_TRUE(bounds.error().starts_with(c.error)) << c.name << ": " << bounds.error();
    }
  }
  const auto b = stl_mesh_bounds(bytes_of(ascii), "m");
  ASSERT_TRUE(b);
  // The corners span 0 to 1 in x and 0 to 2 in y. Halving gives values that a float holds exactly,
  // so plain equality works.
  EXPECT_EQ(b->centre, (std::array<float, 3>{0.5f, 1.0f, 0.0f}));
  EXPECT_EQ(b->half_extent, (std::array<float, 3>{0.5f, 1.0f, 0.0f}));
}

}  // namespace
}  // namespace ovix::cli::viz

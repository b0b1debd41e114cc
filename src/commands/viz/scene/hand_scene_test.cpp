/*
 * Drives the hand scene through a capturing stream and compares the rows it logs with expected
 * paths, components and values. Small builders make a synthetic hand, pads and fingertip frames,
 * and the capture fixture ties a scene to its stream and model. Scene tests usually log the static
 * content first, empty the capture with take(), then log ticks, so what remains belongs to the
 * tick alone. What the scene remembers from call to call (digests, sequence numbers, joint count,
 * first sensor time) decides which rows appear. The layout tests bypass the scene and flatten the
 * layout messages into rows, and the eye tests check plain geometry.
 */
#include "commands/viz/scene/hand_scene.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/viz/capture_stream.hpp"
#include "viz/layout.hpp"
#include "viz/wire.hpp"

namespace ovix::cli::viz {
namespace {

namespace v = ovix::viz;

// Builds five chains of four revolute joints under base_link, plus one fixed joint. Joint (f, j)
// sits at f * 4 + j both in the file order and in the joint table, so joints[5] is F1S2, with
// parent f1_l1 and child f1_l2. Tests rely on this numbering when they spoil a joint by index.
HandSceneModel model(int side = 1) {
  HandSceneModel m;
  m.root_link = "base_link";
  m.side = side;
  for (int f = 0; f < 5; ++f) {
    for (int j = 0; j < 4; ++j) {
      UrdfJoint joint;
      joint.name = fmt::format("F{}S{}", f, j + 1);
      joint.type = UrdfJoint::Type::Revolute;
      joint.parent = j == 0 ? "base_link" : fmt::format("f{}_l{}", f, j);
      joint.child = fmt::format("f{}_l{}", f, j + 1);
      joint.axis = {0, 0, 1};
      m.joint_table[joint.name] = f * 4 + j;
      m.joints.push_back(joint);
    }
    m.tip_sensor_poses[f] = mat4_identity();
  }
  // This joint keeps the default Fixed type and stays out of the joint table. It therefore counts
  // among the static transforms (21 joints) but not among the 20 movable ones.
  UrdfJoint fixed;
  fixed.name = "tip_fixed";
  fixed.parent = "f0_l4";
  fixed.child = "f0_tip";
  m.joints.push_back(fixed);
  m.visuals.push_back({"viz/hand/model/visual_00", "base_link", {9, 9}, mat4_identity()});
  return m;
}

// Lays the taxels 1 mm apart along x with identity orientations, x, y, z, w. The digest is chosen
// by the caller and not computed from the taxels, so a test can change either one alone.
FingertipGeometry pad(std::uint32_t digest, std::size_t taxels = 2) {
  FingertipGeometry g;
  for (std::size_t i = 0; i < taxels; ++i) {
    g.taxels.push_back({0.001f * float(i), 0, 0});
    g.orientations.push_back({0, 0, 0, 1});
  }
  g.digest = digest;
  g.force_unit = 1;
  return g;
}

// The digest says which pad set-up the frame belongs to, and the sequence number makes it new
// data. The point forces all take the same value and are independent of the resultant, which is
// fixed with a length of 2.
FingertipFrame frame(std::uint32_t digest, std::uint32_t seq, std::size_t taxels = 2,
                     Vec3 force = {0, 0, 0}) {
  FingertipFrame f;
  f.forces.assign(taxels, force);
  f.resultant = {0, 0, -2};
  f.timestamp_us = 100;
  f.seq = seq;
  f.digest = digest;
  return f;
}

// The scene keeps a reference to the base class's stream. As a derived member it is destroyed
// before the base, so it does not outlive that stream.
struct HandCapture : test::viz::CaptureStream {
  std::unique_ptr<HandScene> scene;
  HandSceneModel hand = model();
  explicit HandCapture(bool tactile = true) : CaptureStream("Ovix Zede 2 ZH2K0001") {
    scene = std::make_unique<HandScene>(*stream, viz_default_settings(), tactile);
  }
  // The state points at this fixture's model instead of copying it, so later edits to the hand
  // show through, and the state must not outlive the fixture. Geometry and frames start empty.
  HandFrameState state(std::uint64_t ts, std::uint64_t joint_ts, std::uint64_t joint_count) {
    HandFrameState s;
    s.model = &hand;
    s.timestamp_us = ts;
    s.last_joint_timestamp_us = joint_ts;
    s.joint_frame_count = joint_count;
    return s;
  }
};

using test::viz::find_component;
using test::viz::row_paths;

std::vector<std::string> component_names(const v::Row& row) {
  std::vector<std::string> out;
  for (const auto& c : row.components) out.push_back(c.name);
  return out;
}

TEST(HandScene, StaticContentInOrderWithTheTactileMark) {
  HandCapture c;
  FingerGeometry g;
  g[2] = pad(7);
  ASSERT_TRUE(c.scene->log_static_content(c.hand, g));
  const auto rows = c.take();
  EXPECT_EQ(
      row_paths(rows),
      (std::vector<std::string>{
          "static viz/hand", "static viz/hand/model", "static viz/hand/model/static_transforms",
          "static viz/hand/model/visual_00", "static viz/hand/tactile/middle",
          "static viz/hand/tactile/middle/panel_resultant", "static viz/hand/tactile/middle/taxels",
          "static viz/hand/resultants", "static viz/hand/tactile/middle/bounds"}));
  const auto* parents = find_component(rows[2], "Transform3D:parent_frame");
  ASSERT_EQ(parents->texts.size(), 22u);  // the root turn, then every joint in file order
  EXPECT_EQ(parents->texts[0], "tf#/viz/hand");
  EXPECT_EQ(find_component(rows[2], "Transform3D:child_frame")->texts[0], "base_link");
  EXPECT_EQ(find_component(rows[4], "ViewCoordinates:xyz")->texts[0], "RUB");
  // Each arrow takes 32 entries here: two taxels give 64, the single pad resultant 32 and the five
  // hand resultants 160. Tick rows carry vertices without indices, so this static list has to fit
  // their arrow count.
  EXPECT_EQ(find_component(rows[4], "Mesh3D:triangle_indices")->count(), 64u);
  EXPECT_EQ(find_component(rows[5], "Mesh3D:triangle_indices")->count(), 32u);
  EXPECT_EQ(find_component(rows[7], "SeriesLines:names")->texts[4], "Pinky |F|");
  EXPECT_EQ(find_component(rows[7], "Mesh3D:triangle_indices")->count(), 160u);
  EXPECT_EQ(find_component(rows[8], "Points3D:positions")->count(), 10u);  // n x 5
  // Byte 3 is the alpha of the first RGBA colour: the bounds points are fully transparent, yet
  // still present in the view.
  EXPECT_EQ(find_component(rows[8], "Points3D:colors")->data[3], 0);
}

TEST(HandScene, StaticContentWithoutTheTactileMarkAndUnsupportedJoints) {
  HandCapture c(false);
  FingerGeometry g;
  g[0] = pad(1);
  ASSERT_TRUE(c.scene->log_static_content(c.hand, g));
  // Just the hand root, the model, its static transforms and one visual remain. The thumb pad
  // passed in is ignored when the scene is not tactile.
  EXPECT_EQ(c.take().size(), 4u);
  c.hand.joints[3].type = UrdfJoint::Type::Prismatic;
  EXPECT_EQ(c.scene->log_static_content(c.hand, g).error().message,
            "embedded hand joint F0S4 uses an unsupported type");
}

// A joint timestamp of 0 with no fingertip frames means that no data has come yet. Such a tick is
// logged at time 0 without fixing the origin of the timeline.
TEST(HandScene, SensorTimeStartsAtTheFirstTickWithData) {
  HandCapture c;
  ASSERT_TRUE(c.scene->log_static_content(c.hand, {}));
  c.take();
  struct Tick {
    std::uint64_t ts, joint_ts;
    std::int64_t expected_ns;
  };
  // The second tick brings the first data, so 5,000,000 us becomes the origin; had the first tick
  // set it, this one would read one second. The third is 250,000 us later, hence 250,000,000 ns.
  // The last lies before the origin and is held at 0 instead of wrapping round.
  const Tick ticks[] = {
      {4'000'000, 0, 0}, {5'000'000, 1, 0}, {5'250'000, 1, 250'000'000}, {4'900'000, 1, 0}};
  std::uint64_t count = 0;
  for (const auto& t : ticks) {
    ASSERT_TRUE(c.scene->log_hand_frame(c.state(t.ts, t.joint_ts, ++count)));
    const auto rows = c.take();
    ASSERT_EQ(rows.size(), 1u);  // the joint transforms
    EXPECT_EQ(rows[0].path, "viz/hand/transforms");
    EXPECT_EQ(
        rows[0].times,
        (std::vector<v::TimeValue>{{"sensor_time", v::TimelineKind::Duration, t.expected_ns}}))
        << t.ts;
  }
  ASSERT_TRUE(c.scene->log_hand_frame(c.state(6'000'000, 1, count)));  // same joint count
  EXPECT_TRUE(c.take().empty());
}

// Both faults surface on the first tick, without static content logged beforehand, because the
// movable joints are checked when the joint transforms are prepared. A zero axis cannot be brought
// to unit length.
TEST(HandScene, JointTransformsNeedValidAxesAndTwentyTableJoints) {
  HandCapture c;
  c.hand.joints[5].axis = {0, 0, 0};
  EXPECT_EQ(c.scene->log_hand_frame(c.state(1, 1, 1)).error().message,
            "embedded hand joint F1S2 has an invalid axis");
  HandCapture d;
  d.hand.joint_table.erase("F4S4");
  EXPECT_EQ(d.scene->log_hand_frame(d.state(1, 1, 1)).error().message,
            "hand model produced 19 dynamic joints instead of 20");
}

TEST(HandScene, FingerArrowsPadPoseRefreshAndResultants) {
  HandCapture c;
  FingerGeometry g;
  g[0] = pad(7);
  ASSERT_TRUE(c.scene->log_static_content(c.hand, g));
  c.take();
  auto s = c.state(1000, 1, 1);
  // The digest equals the one remembered from the static content, so the tick adds no set-up rows.
  s.geometry = g;
  s.frames[0] = frame(7, 1);
  ASSERT_TRUE(c.scene->log_hand_frame(s));
  auto rows = c.take();
  EXPECT_EQ(row_paths(rows), (std::vector<std::string>{
                                 "viz/hand/transforms", "viz/hand/tactile/thumb",
                                 "viz/hand/tactile/thumb/panel_resultant", "viz/hand/resultants"}));
  // The pad's place on the hand, then its arrows.
  EXPECT_EQ(
      component_names(rows[1]),
      (std::vector<std::string>{
          "Transform3D:translation", "Transform3D:rotation", "Transform3D:scale",
          "Transform3D:relation", "Cylinders3D:lengths", "Cylinders3D:radii", "Cylinders3D:centers",
          "Cylinders3D:rotations", "Cylinders3D:colors", "Cylinders3D:fill_mode",
          "Mesh3D:vertex_positions", "Mesh3D:vertex_normals", "Mesh3D:vertex_colors"}));
  const std::vector<v::Component> place(rows[1].components.begin(), rows[1].components.begin() + 4);
  // The pad faces away from the tip sensor: a half turn about x, not the identity.
  EXPECT_NE(find_component(rows[1], "Transform3D:rotation")->at<float>(3), 1.0f);
  EXPECT_EQ(find_component(rows[1], "Cylinders3D:lengths")->count(), 2u);
  // 34 vertices per arrow, for two taxels. The count stays the same for a zero force, which keeps
  // the vertices in step with the static indices.
  EXPECT_EQ(find_component(rows[1], "Mesh3D:vertex_positions")->count(), 68u);
  // A zero force draws a degenerate arrow in the low colour.
  EXPECT_EQ(find_component(rows[1], "Cylinders3D:colors")->data,
            (std::vector<std::uint8_t>{34, 197, 94, 255, 34, 197, 94, 255}));
  const auto* scalars = find_component(rows[3], "Scalars:values");
  ASSERT_EQ(scalars->count(), 5u);
  // The length of the resultant (0, 0, -2), not its signed z component.
  EXPECT_EQ(scalars->at<double>(0), 2.0);
  EXPECT_TRUE(std::isnan(scalars->at<double>(1)));  // no geometry: a gap
  EXPECT_EQ(find_component(rows[3], "Cylinders3D:colors")->data[4 + 3],
            0);  // and a transparent arrow

  // Same seq and digest, joints unchanged: nothing.
  ASSERT_TRUE(c.scene->log_hand_frame(s));
  EXPECT_TRUE(c.take().empty());
  // Joints moved: the pad pose only, then resultants without scalars.
  s.joint_frame_count = 2;
  // A new joint count moves the pads, so their places and the hand resultant arrows are logged
  // again. The sequence number and digest are unchanged, so the pad arrows are left alone and no
  // scalar is repeated in the force history.
  ASSERT_TRUE(c.scene->log_hand_frame(s));
  rows = c.take();
  EXPECT_EQ(row_paths(rows),
            (std::vector<std::string>{"viz/hand/transforms", "viz/hand/tactile/thumb",
                                      "viz/hand/resultants"}));
  EXPECT_EQ(component_names(rows[1]),
            (std::vector<std::string>{"Transform3D:translation", "Transform3D:rotation",
                                      "Transform3D:scale", "Transform3D:relation"}));
  EXPECT_EQ(rows[1].components, place);  // the tip sensor stayed where it was
  EXPECT_FALSE(find_component(rows[2], "Scalars:values"));
}

// Deferred rows take their component sizes from shapes remembered by arrow count. Two pads of 2
// and 3 taxels need separate shapes, and a second tick with other forces reuses them, so a shape
// that depended on force values or on the wrong pad would show up.
TEST(HandScene, PadArrowsKeptUncomputedEncodeAndCountAsTheComputedRowsForEachTaxelCount) {
  auto sink = std::make_shared<test::viz::KeptBatches>();
  const auto stream = test::viz::unbatched_stream(sink, "Ovix Zede 2 ZH2K0001");
  HandScene scene(*stream, viz_default_settings(), true);
  const HandSceneModel hand = model();
  FingerGeometry g;
  g[0] = pad(7, 2);
  g[3] = pad(8, 3);
  ASSERT_TRUE(scene.log_static_content(hand, g));
  HandFrameState s;
  s.model = &hand;
  s.geometry = g;
  for (std::uint32_t seq = 1; seq <= 2; ++seq) {
    s.timestamp_us = 1000 * seq;
    s.frames[0] = frame(7, seq, 2, {0.1f * float(seq), 0, 0.2f});
    s.frames[3] = frame(8, seq, 3, {0, 0.3f, -0.1f * float(seq)});
    ASSERT_TRUE(scene.log_hand_frame(s));
  }
  // The hand moved, the pads brought nothing new: their places alone.
  s.joint_frame_count = 1;
  ASSERT_TRUE(scene.log_hand_frame(s));
  // Hands over the pending rows, so that the sink holds all three ticks before they are counted.
  stream->flush_pending();
  std::size_t deferred = 0;
  for (const auto& batch : sink->batches) {
    for (const v::Row& row : batch->rows) {
      EXPECT_TRUE(row.is_static || row.deferred) << row.path;
      if (!row.deferred) continue;
      // The ticks give 6, 5 and 4 rows. The first has the joints, four pad rows and the hand
      // resultants; the second lacks the joints, whose count is unchanged; the third has the
      // joints, two places and the hand resultants.
      ++deferred;
      EXPECT_TRUE(test::viz::encodes_as_computed(row)) << row.path;
    }
  }
  // Two ticks of two pads' rows and resultants and of the hand resultants, the joint
  // transforms of two joint frames, and the second one's two pad places and hand resultants:
  // every row of a tick is kept uncomputed.
  EXPECT_EQ(deferred, 15u);
}

// The state brings set-up 8 while the frame still carries digest 7. The four static rows of the
// pad are logged again, but the frame is not drawn and no hand resultants follow, since its forces
// belong to the earlier taxel list.
TEST(HandScene, ADigestChangeLogsTheSetUpAgainAndWaitsForAMatchingFrame) {
  HandCapture c;
  FingerGeometry g;
  g[1] = pad(7);
  ASSERT_TRUE(c.scene->log_static_content(c.hand, g));
  c.take();
  auto s = c.state(1000, 1, 1);
  s.geometry[1] = pad(8, 3);
  s.frames[1] = frame(7, 4);
  ASSERT_TRUE(c.scene->log_hand_frame(s));
  const auto rows = c.take();
  EXPECT_EQ(row_paths(rows),
            (std::vector<std::string>{"viz/hand/transforms", "static viz/hand/tactile/index",
                                      "static viz/hand/tactile/index/panel_resultant",
                                      "static viz/hand/tactile/index/taxels",
                                      "static viz/hand/tactile/index/bounds"}));
}

TEST(HandScene, AForceCountThatDiffersFromTheTaxelsIsAnError) {
  HandCapture c;
  FingerGeometry g;
  g[4] = pad(7, 2);
  ASSERT_TRUE(c.scene->log_static_content(c.hand, g));
  auto s = c.state(1000, 1, 1);
  s.geometry = g;
  // The digest matches, so the frame is accepted for this pad, and its three forces then meet two
  // taxels. Forces and taxels are paired by index, so a difference is reported as an error.
  s.frames[4] = frame(7, 1, 3);
  EXPECT_EQ(c.scene->log_hand_frame(s).error().message,
            "pinky geometry/frame count changed after validation");
}

TEST(HandScene, PadPoseNeedsTheTipSensor) {
  HandSceneModel m = model();
  m.tip_sensor_poses[3].reset();
  EXPECT_EQ(pad_pose(m, 3, pad(1)).error().message,
            "hand model is missing ring tip sensor transform");
}

// Joins the rows of all layout messages in the order sent, which is what gives the nth view its
// meaning in the tests below. The last message must activate the layout, under the same store id
// as the first.
std::vector<v::Row> layout_rows(int side, bool tactile, const FingerGeometry& g) {
  HandCapture c;
  EXPECT_TRUE(send_hand_layout(*c.stream, viz_default_settings(), side, tactile, g));
  std::vector<v::Row> rows;
  const auto messages = c.sink->take_messages();
  EXPECT_EQ(messages.back().kind, v::LayoutMessage::Kind::Activate);
  EXPECT_EQ(messages.back().store_id, messages.front().store_id);
  for (const auto& m : messages) rows.insert(rows.end(), m.rows.begin(), m.rows.end());
  return rows;
}

std::vector<std::string> texts_of(const std::vector<v::Row>& rows, std::string_view component) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (const auto* c = find_component(r, component))
      out.insert(out.end(), c->texts.begin(), c->texts.end());
  }
  return out;
}

// Counts only rows that have the component, so nth is the nth view with an eye, not the nth row.
Vec3 vec_of(const std::vector<v::Row>& rows, std::size_t nth, std::string_view component) {
  std::size_t seen = 0;
  for (const auto& r : rows) {
    if (const auto* c = find_component(r, component)) {
      if (seen++ == nth) return {c->at<float>(0), c->at<float>(1), c->at<float>(2)};
    }
  }
  // NaN equals nothing, itself included, so a missing component fails the comparison instead of
  // passing as a zero vector.
  return {NAN, NAN, NAN};
}

TEST(HandLayout, WithoutTactileOneViewInAVerticalRoot) {
  const auto rows = layout_rows(0, false, {});
  EXPECT_EQ(texts_of(rows, "View:display_name"), (std::vector<std::string>{"Ovix Zede 2 | Pose"}));
  EXPECT_EQ(texts_of(rows, "Container:display_name"),
            (std::vector<std::string>{"Ovix Zede 2 pose visualization"}));
  EXPECT_TRUE(texts_of(rows, "VisualizerOverrides:visualizers").empty());
  // The eye is 0.24 m from its target along y alone. The right hand is seen from the opposite
  // side, at y = -0.27.
  EXPECT_EQ(vec_of(rows, 0, "EyeControls3D:position"), (Vec3{0.02f, 0.27f, 0.085f}));  // left hand
  EXPECT_EQ(vec_of(rows, 0, "EyeControls3D:look_target"), (Vec3{0.02f, 0.03f, 0.085f}));
}

TEST(HandLayout, WithTactileButNoGeometryEveryFingertipUsesTheDefaultEye) {
  const auto rows = layout_rows(1, true, {});
  EXPECT_EQ(texts_of(rows, "View:display_name"),
            (std::vector<std::string>{"Ovix Zede 2 | Pose | Taxels | Resultants",
                                      "Finger resultant force |F| (N)", "Thumb fingertip",
                                      "Index fingertip", "Middle fingertip", "Ring fingertip",
                                      "Pinky fingertip"}));
  EXPECT_EQ(vec_of(rows, 0, "EyeControls3D:position"), (Vec3{0.02f, -0.27f, 0.085f}));
  // Index 0 is the pose view's eye. The force history has none, so 1 to 5 are the fingertips from
  // thumb to pinky.
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(vec_of(rows, i, "EyeControls3D:position"), (Vec3{0.00155f, 0.02068f, 0.04947f}));
    EXPECT_EQ(vec_of(rows, i, "EyeControls3D:look_target"), (Vec3{0.00055f, 0.01166f, 0.01417f}));
    EXPECT_EQ(vec_of(rows, i, "EyeControls3D:eye_up"), (Vec3{0, 1, -0.0f}));
  }
  EXPECT_EQ(texts_of(rows, "Container:display_name"),
            (std::vector<std::string>{"Hand and force history", "Five-finger tactile",
                                      "Ovix Zede 2 live visualization"}));
  for (const auto& r : rows) {
    if (const auto* c = find_component(r, "VisibleTimeRange:start_cursor_offset")) {
      // The offset is in nanoseconds: the visible range starts 60 seconds before the cursor.
      EXPECT_EQ(c->at<std::int64_t>(0), -60'000'000'000);
    }
  }
  // The pose view draws each pad's arrows but no pad resultant.
  const auto overrides = texts_of(rows, "VisualizerOverrides:visualizers");
  EXPECT_EQ(overrides.size(), 5u * 2 + 5u * 4);
  EXPECT_EQ(texts_of(rows, "Panel:timeline"), (std::vector<std::string>{"sensor_time"}));
}

// Fingers without geometry keep the default eye, even when another finger has a pad. A finger with
// geometry gets an eye placed relative to the centre of its pad bounds.
TEST(FingertipViewEyes, ReferenceFingerAndScaledNeighbours) {
  const VizSettings s = viz_default_settings();
  FingerGeometry g;
  g[2] = pad(1);
  auto eyes = fingertip_view_eyes(s, g);
  const EyeRecord d{
      {0.00155f, 0.02068f, 0.04947f}, {0.00055f, 0.01166f, 0.01417f}, {0, 1, -0.0f}, 0.0664f};
  for (int f : {0, 1, 3, 4}) EXPECT_EQ(eyes[f].position, d.position) << f;
  // The middle finger is the reference: it looks at its envelope's centre from that centre plus
  // (0.001, 0.00902, -0.0353), before the final axis factors.
  const auto bounds = pad_bounds(s, *g[2]);
  Vec3 lo = bounds[0], hi = bounds[0];
  // The envelope is taken with z negated, on copies of the points, and the expected z values are
  // negated back below. The offset of -0.0353 thus ends as +0.0353, the same distance as in the
  // default eye: 0.04947 - 0.01417.
  for (auto p : bounds) {
    p[2] = -p[2];
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], p[i]);
      hi[i] = std::max(hi[i], p[i]);
    }
  }
  const Vec3 c{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  EXPECT_NEAR(eyes[2].target[0], c[0], 1e-6f);
  EXPECT_NEAR(eyes[2].target[2], -c[2], 1e-6f);
  EXPECT_NEAR(eyes[2].position[1], c[1] + 0.00902f, 1e-6f);
  EXPECT_NEAR(eyes[2].position[2], -(c[2] - 0.0353f), 1e-6f);

  // A pad twice as wide as the reference (and not taller than twice): k = 2.
  // (The corners of the bounds add 10 mm to every width; taxels a metre apart swamp them.)
  FingerGeometry two;
  // The taxel lists replaced below keep two entries, matching the two orientations made here.
  two[0] = pad(1, 2);
  two[1] = pad(2, 2);
  two[0]->taxels = {{0, 0, 0}, {1, 0, 0}};
  two[1]->taxels = {{0, 0, 0}, {2, 0, 0}};
  auto e = fingertip_view_eyes(s, two);
  // With 10 mm added, the widths are 1.01 and 2.01 m, a ratio of about 1.990, which the tolerance
  // of 0.02 admits. The eye speed grows with the pad's scale, so it shows k directly.
  EXPECT_NEAR(e[1].speed / e[0].speed, 2.0f, 0.02f);
}

}  // namespace
}  // namespace ovix::cli::viz

/*
 * Feeds hand-made glove messages to a `GloveScene` and checks the rows that come out, by path,
 * time, component bytes and error text. Most tests log through `Capture` and read the rows back
 * with `take()`, which is called between updates so that what follows belongs to the next one. The
 * tests of uncomputed rows use a stream over `KeptBatches` instead and call `flush_pending()`
 * before reading `sink->batches`, so they can look at a row's deferred part and shape. The last
 * two tests cover the layout messages and the lookup of a view in them, without logging any glove
 * message.
 */
#include "commands/viz/scene/glove_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "commands/viz/scene/colours.hpp"
#include "support/viz/capture_stream.hpp"
#include "viz/layout.hpp"
#include "viz/wire.hpp"

namespace ovix::cli::viz {
namespace {

namespace v = ovix::viz;

// The scene holds a reference to the base's stream. The base is built before `scene` and destroyed
// after it, so the stream outlives the scene as `GloveScene` requires.
struct Capture : test::viz::CaptureStream {
  std::unique_ptr<GloveScene> scene;
  // The two default meshes differ in bytes and length, so a blob in a row shows which of them was
  // logged. The box fields are left out and keep the defaults of `GloveEmfMeshes`.
  explicit Capture(std::optional<GloveEmfMeshes> meshes = GloveEmfMeshes{{1, 2, 3}, {4, 5}})
      : CaptureStream("Ovix Glove ZG1E0001") {
    // Built in the body, once the base has made `stream`.
    scene = std::make_unique<GloveScene>(*stream, std::move(meshes));
  }
};

using test::viz::find_component;
using test::viz::row_paths;

// A transform with the identity rotation, in x, y, z, w order, that moves along x alone. `ts` is
// in microseconds, so the default 1 becomes 1000 ns on the timeline.
core::FrameTransform tf(const char* parent, const char* child, float x = 0, std::uint64_t ts = 1) {
  core::FrameTransform t;
  t.timestamp_us = ts;
  t.parent_frame_id = parent;
  t.child_frame_id = child;
  t.translation = {x, 0, 0};
  t.rotation = {0, 0, 0, 1};
  return t;
}

TEST(GloveFramePaths, TablesAndRefusals) {
  // The id names a leaf, but the path carries its ancestors: the palm link sits below the left
  // wrist, which sits below the waist.
  EXPECT_EQ(*glove_frame_path("l_palm_imu_link"), "world/waist/l_wrist/l_palm_imu_link");
  EXPECT_EQ(*glove_frame_path("r_wrist", "hand/skeleton"), "world/waist/r_wrist/hand/skeleton");
  // "world" is the root of the paths and still not an accepted frame id. It can be the parent in a
  // transform pair, as the later tests do with "waist".
  EXPECT_EQ(glove_frame_path("world").error().message, "unsupported Ovix Glove frame id 'world'");
  EXPECT_EQ(*glove_transform_path("r_wrist", "r_hand_emf_tx"), "world/waist/r_wrist/r_hand_emf_tx");
  // The pair is judged as a whole: "waist" is a good parent for a wrist, yet not for an EMF
  // transmitter, which hangs below its wrist.
  EXPECT_EQ(glove_transform_path("waist", "l_hand_emf_tx").error().message,
            "unsupported Ovix Glove transform 'waist' -> 'l_hand_emf_tx'");
  EXPECT_EQ(emf_transmitter_paths(EmfSide::Right)[1],
            "world/waist/r_wrist/r_hand_emf_tx/emf/tx/body");
  EXPECT_FALSE(emf_side("hand_emf_tx"));
  EXPECT_EQ(device_time_ns(5), 5000);
  // 2^63 x 1000 is a multiple of 2^64, so a plain unsigned multiplication would wrap to 0 here.
  // The value has to be clamped before or instead of that.
  EXPECT_EQ(device_time_ns(std::uint64_t{1} << 63), std::numeric_limits<std::int64_t>::max());
  // The smallest input that saturates: x 1000 it gives 9223372036854776000, which is 193 above the
  // largest signed 64-bit value. One microsecond less still fits.
  EXPECT_EQ(device_time_ns(9'223'372'036'854'776), std::numeric_limits<std::int64_t>::max());
}

TEST(GloveScene, WorldAndWaistAreStatic) {
  Capture c;
  ASSERT_TRUE(c.scene->log_world());
  const auto rows = c.take();
  EXPECT_EQ(row_paths(rows), (std::vector<std::string>{"static world", "static world/waist"}));
  EXPECT_EQ(find_component(rows[0], "ViewCoordinates:xyz")->texts[0], "RFU");
  // Index 2 is the z component: the waist sits 0.1 above the world origin.
  EXPECT_EQ(find_component(rows[1], "Transform3D:translation")->at<float>(2), 0.1f);
}

TEST(GloveScene, TransformsLogUntilTheFirstUnsupportedPairEachAtItsOwnTime) {
  Capture c;
  // The third pair is the unsupported one. The fourth is valid but comes after it, so it must not
  // appear in the rows.
  TransformsUpdate u{{{tf("world", "waist", 0, 7), tf("waist", "l_wrist", 0, 8), tf("waist", "x"),
                       tf("waist", "r_wrist")}}};
  const auto r = c.scene->log_update(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unsupported Ovix Glove transform 'waist' -> 'x'");
  // The failure takes nothing back: the two transforms before the bad pair stay logged, at 7 and 8
  // microseconds, which are 7000 and 8000 ns.
  const auto rows = c.take();
  EXPECT_EQ(row_paths(rows), (std::vector<std::string>{"world/waist", "world/waist/l_wrist"}));
  EXPECT_EQ(rows[0].times,
            (std::vector<v::TimeValue>{{"device_time", v::TimelineKind::Timestamp, 7000}}));
  EXPECT_EQ(rows[1].times[0].value, 8000);
}

TEST(GloveScene, StaticTransformsAreLoggedAgainOnlyWhenAValueChanges) {
  Capture c;
  StaticTransformsUpdate first{{{tf("world", "waist", 0.5f, 1), tf("waist", "r_wrist", 0.1f, 1)}}};
  // The same values as `first` with other timestamps. Time takes no part in the comparison, so a
  // source that repeats its static list adds no rows.
  StaticTransformsUpdate same_but_time{
      {{tf("world", "waist", 0.5f, 99), tf("waist", "r_wrist", 0.1f, 99)}}};
  StaticTransformsUpdate moved{{{tf("world", "waist", 0.5f, 1), tf("waist", "r_wrist", 0.2f, 1)}}};
  ASSERT_TRUE(c.scene->log_update(first));
  EXPECT_EQ(c.take().size(), 2u);
  ASSERT_TRUE(c.scene->log_update(same_but_time));
  EXPECT_TRUE(c.take().empty());
  ASSERT_TRUE(c.scene->log_update(moved));
  const auto rows = c.take();
  // Just the wrist moved, from 0.1 to 0.2, yet the waist is logged too: the list is compared and
  // logged as one unit.
  EXPECT_EQ(row_paths(rows),
            (std::vector<std::string>{"static world/waist", "static world/waist/r_wrist"}));
  // A NaN is never equal: such a list is logged every time.
  StaticTransformsUpdate nan{{{tf("world", "waist", std::numeric_limits<float>::quiet_NaN())}}};
  ASSERT_TRUE(c.scene->log_update(nan));
  ASSERT_TRUE(c.scene->log_update(nan));
  // Two updates of one transform each give two rows, although the second list has the same bits as
  // the first.
  EXPECT_EQ(c.take().size(), 2u);
}

// The header is sequence number 3, then timestamp 5 microseconds, so these rows are expected at
// 5000 ns.
core::EmfPoseArray emf(const char* frame, std::vector<core::EmfPose> poses) {
  core::EmfPoseArray a;
  a.header = {3, 5, frame};
  a.poses = std::move(poses);
  return a;
}

// A receiver at (x, 0, 0), relative to the transmitter frame named in the message's header.
core::EmfPose pose(float x, core::Quaternion<float> q, float confidence) {
  core::EmfPose p;
  p.pose.position = {x, 0, 0};
  p.pose.orientation = q;
  p.confidence = confidence;
  return p;
}

TEST(GloveScene, FirstEmfPosesOfASideLogItsMeshesOnceThenInstancesAndBounds) {
  Capture c;
  // A single update yields five rows: three static ones for the transmitter and the receiver mesh,
  // then the instances and bounds at the message's time.
  ASSERT_TRUE(c.scene->log_update(emf("l_hand_emf_tx", {pose(1, {0, 0, 0, 1}, 0.9f)})));
  const std::string L = "world/waist/l_wrist/l_hand_emf_tx";
  auto rows = c.take();
  EXPECT_EQ(row_paths(rows), (std::vector<std::string>{
                                 "static " + L + "/emf/tx", "static " + L + "/emf/tx/body",
                                 "static " + L + "/emf/rx", L + "/emf/rx", L + "/emf/rx_bounds"}));
  EXPECT_EQ(find_component(rows[1], "Asset3D:blob")->data, (std::vector<std::uint8_t>{1, 2, 3}));
  // Component 3 is w, and w = 1 in a unit quaternion means no rotation.
  EXPECT_EQ(find_component(rows[1], "Transform3D:rotation")->at<float>(3), 1.0f);  // left: identity
  EXPECT_EQ(find_component(rows[2], "Asset3D:albedo")->data,
            (std::vector<std::uint8_t>{255, 255, 255, 179}));
  // Eight bytes are two 32-bit dimensions.
  EXPECT_EQ(find_component(rows[4], "Tensor:shape")->data.size(), 8u);
  EXPECT_EQ(find_component(rows[4], "any:frame_id")->texts[0], "l_hand_emf_tx");
  EXPECT_EQ(rows[4].times[0].value, 5000);
  // The second update of that side: instances and bounds only.
  ASSERT_TRUE(c.scene->log_update(emf("l_hand_emf_tx", {pose(1, {0, 0, 0, 1}, 0.9f)})));
  EXPECT_EQ(row_paths(c.take()), (std::vector<std::string>{L + "/emf/rx", L + "/emf/rx_bounds"}));
  // The right side's first update logs the right meshes, turned by the half turn.
  ASSERT_TRUE(c.scene->log_update(emf("r_hand_emf_tx", {pose(0, {0, 0, 0, 1}, 0.9f)})));
  rows = c.take();
  ASSERT_EQ(rows.size(), 5u);
  // In x, y, z, w order (0, 0, 1, 0) is a half turn about z.
  const auto* flip = find_component(rows[1], "Transform3D:rotation");
  EXPECT_EQ((std::array<float, 4>{flip->at<float>(0), flip->at<float>(1), flip->at<float>(2),
                                  flip->at<float>(3)}),
            (std::array<float, 4>{0, 0, 1, 0}));
  // The receiver's own orientation is the identity here, so what is left in the box rotation is
  // the right side's half turn alone. The boxes have to turn with the meshes or they would no
  // longer enclose them.
  const auto* box_rot = find_component(rows[4], "Boxes3D:rotations");
  EXPECT_EQ((std::array<float, 4>{box_rot->at<float>(0), box_rot->at<float>(1),
                                  box_rot->at<float>(2), box_rot->at<float>(3)}),
            (std::array<float, 4>{0, 0, 1, 0}));
}

TEST(GloveScene, WithoutModelMeshesTheEmbeddedOnesAndTheDefaultBoxesAreUsed) {
  // With no meshes from a model, the blobs come from `embedded_emf_mesh` and the box sizes from
  // the default values that `GloveEmfMeshes` declares.
  Capture c(std::nullopt);
  ASSERT_TRUE(c.scene->log_update(emf("l_hand_emf_tx", {pose(1, {0, 0, 0, 1}, 0.5f)})));
  const auto first = c.take();
  ASSERT_GE(first.size(), 3u);
  const auto tx = embedded_emf_mesh(EmfMeshKind::Transmitter);
  const auto rx = embedded_emf_mesh(EmfMeshKind::Receiver);
  // Both optionals must hold a mesh before the lines below dereference them.
  ASSERT_TRUE(tx && rx);
  EXPECT_EQ(find_component(first[1], "Asset3D:blob")->data,
            std::vector<std::uint8_t>(tx->begin(), tx->end()));
  EXPECT_EQ(find_component(first[2], "Asset3D:blob")->data,
            std::vector<std::uint8_t>(rx->begin(), rx->end()));
  // The second update logs instances and boxes.
  ASSERT_TRUE(c.scene->log_update(emf("l_hand_emf_tx", {pose(1, {0, 0, 0, 1}, 0.5f)})));
  const auto rows = c.take();
  ASSERT_EQ(rows.size(), 2u);
  const auto* half = find_component(rows[1], "Boxes3D:half_sizes");
  EXPECT_EQ(half->at<float>(0), 0.0091f);
  EXPECT_EQ(half->at<float>(1), 0.00500025f);
  const auto* centre = find_component(rows[1], "Boxes3D:centers");
  // The centre is the receiver position plus the box offset: (1, 0, 0) + (0, -0.00215025,
  // -0.00175). The orientation is the identity, so the offset is not turned.
  EXPECT_FLOAT_EQ(centre->at<float>(0), 1.0f);
  EXPECT_FLOAT_EQ(centre->at<float>(1), -0.00215025f);
  EXPECT_FLOAT_EQ(centre->at<float>(2), -0.00175f);
  EXPECT_EQ(find_component(rows[1], "Boxes3D:colors")->data,
            (std::vector<std::uint8_t>{213, 94, 0, 179}));
  EXPECT_EQ(find_component(rows[1], "Boxes3D:fill_mode")->texts[0], "major_wireframe");
}

TEST(GloveScene, EmfOfAnUnknownFrameSetsNoTime) {
  Capture c;
  // The pose list is empty as well, but the error names the frame id: the side is resolved before
  // the receivers are looked at.
  const auto r = c.scene->log_update(emf("hand_emf_tx", {}));
  EXPECT_EQ(r.error().message,
            "unsupported EMF frame id 'hand_emf_tx': expected l_hand_emf_tx or r_hand_emf_tx");
}

// What a tick logs of the EMF receivers and the moving transforms is kept uncomputed, of shapes
// shared while a side's receiver count stays, and reaches a viewer as the computed rows; the
// meshes and the static transforms are logged computed, once.
TEST(GloveScene, EmfAndTransformRowsKeptUncomputedEncodeAndCountAsTheComputedRows) {
  auto sink = std::make_shared<test::viz::KeptBatches>();
  const auto stream = test::viz::unbatched_stream(sink, "Ovix Glove ZG1E0001");
  GloveScene scene(*stream, GloveEmfMeshes{{1, 2, 3}, {4, 5}});
  const core::EmfPose a = pose(1, {0, 0, 0, 1}, 0.9f);
  // A unit quaternion that is not the identity, so that the comparison also covers a receiver that
  // is really turned.
  const core::EmfPose b = pose(0.5f, {0.5f, 0.5f, 0.5f, 0.5f}, 0.2f);
  // The order walks through the shape cache: `a` then `b` keep a count of 1, `{a, b}` changes it
  // to 2, and the right side has an entry of its own. The last two updates cover a moving and a
  // static transform list.
  const GloveSceneUpdate updates[] = {
      emf("l_hand_emf_tx", {a}),
      emf("l_hand_emf_tx", {b}),
      emf("l_hand_emf_tx", {a, b}),
      emf("r_hand_emf_tx", {b, a}),
      TransformsUpdate{{{tf("world", "waist", 0.5f, 7), tf("waist", "r_wrist", -0.25f, 8)}}},
      StaticTransformsUpdate{{{tf("waist", "l_wrist", 0.1f, 9)}}},
  };
  for (const auto& u : updates) ASSERT_TRUE(scene.log_update(u));
  // Pushes out whatever is still pending, so that `batches` is complete before it is read.
  stream->flush_pending();
  std::vector<v::Row> rows;
  for (const auto& batch : sink->batches) {
    for (const v::Row& row : batch->rows) {
      // Deferred and static exclude each other here: a row that recurs with the messages is kept
      // uncomputed, a row logged once is computed at once.
      EXPECT_EQ(row.deferred != nullptr, !row.is_static) << row.path;
      if (row.deferred) {
        EXPECT_TRUE(test::viz::encodes_as_computed(row)) << row.path;
      }
      rows.push_back(row);
    }
  }
  const std::string L = "world/waist/l_wrist/l_hand_emf_tx/emf";
  const std::string R = "world/waist/r_wrist/r_hand_emf_tx/emf";
  // Seventeen rows: five for the left side's first update, two for each of its next two, five for
  // the right side's first, two moving transforms and one static. The moving ones are therefore at
  // 14 and 15.
  ASSERT_EQ(row_paths(rows), (std::vector<std::string>{
                                 "static " + L + "/tx",
                                 "static " + L + "/tx/body",
                                 "static " + L + "/rx",
                                 L + "/rx",
                                 L + "/rx_bounds",
                                 L + "/rx",
                                 L + "/rx_bounds",
                                 L + "/rx",
                                 L + "/rx_bounds",
                                 "static " + R + "/tx",
                                 "static " + R + "/tx/body",
                                 "static " + R + "/rx",
                                 R + "/rx",
                                 R + "/rx_bounds",
                                 "world/waist",
                                 "world/waist/r_wrist",
                                 "static world/waist/l_wrist",
                             }));
  // Each moving transform at its own device time.
  EXPECT_EQ(rows[14].times[0].value, 7000);
  EXPECT_EQ(rows[15].times[0].value, 8000);
}

// An EMF update without receivers has nothing to draw: its rows fail as they did when drawn at
// once.
TEST(GloveScene, EmfWithoutReceiversHasNothingToLog) {
  Capture c;
  const auto r = c.scene->log_update(emf("l_hand_emf_tx", {}));
  ASSERT_FALSE(r);
  // The outer part names the failing step and the inner part is the stream's own refusal, so both
  // carry the path.
  EXPECT_EQ(r.error().message,
            "failed to log instanced EMF receivers at world/waist/l_wrist/l_hand_emf_tx/emf/rx: "
            "nothing to log at world/waist/l_wrist/l_hand_emf_tx/emf/rx");
}

// Joint i is named "j" + i and stands at (i, 0, 0). The length of `confidences` sets the joint
// count.
core::HandSkeleton skeleton(const char* frame, std::vector<float> confidences) {
  core::HandSkeleton s;
  s.header = {1, 2, frame};
  for (std::size_t i = 0; i < confidences.size(); ++i) {
    core::SkeletonJoint j;
    j.name = "j" + std::to_string(i);
    j.pose.position = {float(i), 0, 0};
    j.confidence = confidences[i];
    s.joints.push_back(j);
  }
  return s;
}

TEST(GloveScene, SkeletonPointsStripsTensorAndFrameValuesTogether) {
  Capture c;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> conf(21, 1.0f);
  // Joint 1 has confidence 0 and joint 2 has NaN; the other nineteen have 1.
  conf[1] = 0.0f;
  conf[2] = nan;
  ASSERT_TRUE(c.scene->log_update(skeleton("l_wrist", conf)));
  const auto rows = c.take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "world/waist/l_wrist/hand/skeleton");
  const auto* colours = find_component(rows[0], "Points3D:colors");
  // Four bytes per colour, so these are joints 0 to 2: confidence 1, confidence 0, then NaN, which
  // gets opaque black instead of a colour from the scale.
  EXPECT_EQ((std::vector<std::uint8_t>(colours->data.begin(), colours->data.begin() + 12)),
            (std::vector<std::uint8_t>{48, 18, 59, 255, 31, 32, 5, 255, 0, 0, 0, 255}));
  const auto* strips = find_component(rows[0], "LineStrips3D:colors");
  // The highest index in `kSkeletonBones` is 20, so with 21 joints no bone is left out.
  ASSERT_EQ(strips->count(), 21u);
  // (0,1): min(1, 0) = 0; (1,2): second NaN -> first (0); (2,3): first NaN -> second (1).
  EXPECT_EQ((std::vector<std::uint8_t>(strips->data.begin(), strips->data.begin() + 12)),
            (std::vector<std::uint8_t>{31, 32, 5, 255, 31, 32, 5, 255, 48, 18, 59, 255}));
  EXPECT_EQ(find_component(rows[0], "Points3D:labels")->texts[3], "j3");
  // The labels are sent but switched off: the names stay readable in the data without being drawn
  // over the hand.
  EXPECT_EQ(find_component(rows[0], "Points3D:show_labels")->data[0], 0);
  EXPECT_TRUE(find_component(rows[0], "Tensor:values"));
  EXPECT_TRUE(find_component(rows[0], "any:frame_sequence"));
}

TEST(GloveScene, ASkeletonWithFewerJointsSkipsBonesItLacks) {
  Capture c;
  // Joints 0 to 5 exist. A bone needs both its ends, so (5, 6) is dropped although joint 5 is
  // there.
  ASSERT_TRUE(c.scene->log_update(skeleton("r_wrist", std::vector<float>(6, 1.0f))));
  const auto rows = c.take();
  // (0,1) (1,2) (2,3) (3,4) (0,5) remain.
  EXPECT_EQ(find_component(rows[0], "LineStrips3D:strip_lengths")->count(), 5u);
}

TEST(GloveScene, UnknownFramesFailForSkeletonAndTactilePoints) {
  Capture c;
  EXPECT_EQ(c.scene->log_update(skeleton("world", {1.0f})).error().message,
            "unsupported Ovix Glove frame id 'world'");
  // An empty point list does not hide the bad frame id; the path is still resolved and refused.
  EXPECT_EQ(c.scene->log_update(TactilePointsUpdate{{1, 2, "world"}, {}}).error().message,
            "unsupported Ovix Glove frame id 'world'");
}

TEST(GloveScene, OnlyPressedTaxelsAreDrawnWhileTheTensorKeepsAll) {
  Capture c;
  // The four pressures cover the edges: 0.03 is not above the threshold, 0.5 is, -1 clamps to 0
  // and 2 clamps to 1. Points 1 and 3 remain.
  ASSERT_TRUE(c.scene->log_update(TactilePointsUpdate{
      {1, 2, "l_wrist"}, {{0, 0, 0, 0.03f}, {1, 0, 0, 0.5f}, {2, 0, 0, -1.0f}, {3, 0, 0, 2.0f}}}));
  const auto rows = c.take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "world/waist/l_wrist/hand/tactile");
  const auto* positions = find_component(rows[0], "Points3D:positions");
  ASSERT_EQ(positions->count(), 2u);
  EXPECT_EQ(positions->at<float>(0), 1.0f);
  // Positions are three floats each, so index 3 is the x of the second drawn point.
  EXPECT_EQ(positions->at<float>(3), 3.0f);
  EXPECT_EQ(find_component(rows[0], "Points3D:radii")->at<float>(0), -3.0f);
  // Four points of x, y, z and pressure make 16 values, whether pressed or not.
  EXPECT_EQ(find_component(rows[0], "Tensor:values")->count(), 16u);
  // All at or below 0.03: no point, the tensor still holds them.
  ASSERT_TRUE(c.scene->log_update(TactilePointsUpdate{{1, 2, "r_wrist"}, {{0, 0, 0, 0.01f}}}));
  const auto quiet = c.take();
  // The positions component is still in the row, with no entries; leaving it out would make
  // `find_component` return nothing to ask for a count.
  EXPECT_EQ(find_component(quiet[0], "Points3D:positions")->count(), 0u);
  EXPECT_EQ(find_component(quiet[0], "Tensor:values")->count(), 4u);
}

TEST(GloveScene, TactileMatrixImagePixels) {
  Capture c;
  core::TactileFrame frame;
  frame.header = {1, 2, "l_wrist"};
  // 744 values are the 24 x 31 matrix.
  frame.data.assign(744, 0.0f);
  frame.data[0] = -1.0f;
  frame.data[2] = 1.0f;
  ASSERT_TRUE(c.scene->log_update(frame));
  const auto rows = c.take();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "tactile/display/raw");
  const auto* rgba = find_component(rows[0], "Image:rgba");
  // Four bytes per taxel: 744 x 4 = 2976.
  ASSERT_EQ(rgba->data.size(), 2976u);
  // The first three pixels are the values -1, 0 and 1: a negative value is fully transparent, zero
  // is an opaque dark grey and one is the bright colour. Zero and negative must stay distinct.
  EXPECT_EQ((std::vector<std::uint8_t>(rgba->data.begin(), rgba->data.begin() + 12)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 42, 42, 42, 255, 232, 255, 102, 255}));
  EXPECT_EQ(find_component(rows[0], "Image:magnification")->texts[0], "nearest");
  const auto* shape = find_component(rows[0], "Tensor:shape");
  EXPECT_EQ(shape->at<std::uint32_t>(0), 24u);
  EXPECT_EQ(shape->at<std::uint32_t>(1), 31u);
}

// The skeleton and the tactile matrix are logged uncomputed, each of a shape shared while its
// frame id, joint names and value count stay; a row of another shape computes its own.
TEST(GloveScene, SkeletonAndMatrixKeptUncomputedEncodeAndCountAsTheComputedRows) {
  auto sink = std::make_shared<test::viz::KeptBatches>();
  const auto stream = test::viz::unbatched_stream(sink, "Ovix Glove ZG1E0001");
  GloveScene scene(*stream, std::nullopt);
  auto renamed = skeleton("l_wrist", std::vector<float>(21, 0.5f));
  // Frame id and joint count stay as in the updates before it, so the name alone has to force a
  // new shape. Reusing the old one would describe a text of another length.
  renamed.joints[4].name = "thumb_tip";
  core::TactileFrame matrix;
  matrix.header = {1, 2, "l_wrist"};
  matrix.data.assign(744, 0.25f);
  core::TactileFrame moved = matrix;
  // The frame id is a text in the row, so it changes the shape; the altered value at index 7 does
  // not.
  moved.header.frame_id = "r_wrist";
  moved.data[7] = 0.75f;
  const GloveSceneUpdate updates[] = {skeleton("l_wrist", std::vector<float>(21, 1.0f)),
                                      skeleton("l_wrist", std::vector<float>(21, 0.0f)),
                                      renamed,
                                      skeleton("r_wrist", std::vector<float>(6, 1.0f)),
                                      matrix,
                                      moved};
  for (const auto& u : updates) ASSERT_TRUE(scene.log_update(u));
  stream->flush_pending();
  std::size_t deferred = 0;
  for (const auto& batch : sink->batches) {
    for (const v::Row& row : batch->rows) {
      ASSERT_TRUE(row.deferred) << row.path;
      ++deferred;
      EXPECT_TRUE(test::viz::encodes_as_computed(row)) << row.path;
    }
  }
  // One row for each update, so none was dropped or split.
  EXPECT_EQ(deferred, std::size(updates));
}

// The point cloud row as it is drawn, logged at once at its device time: the pressed points
// (pressure above 0.03 once clamped to [0, 1]), the tensor of all points and the frame values.
void log_eager_points(v::RecordingStream& stream, const TactilePointsUpdate& u) {
  std::vector<float> values;
  v::Points3D pressed;
  pressed.show_labels = false;
  pressed.sphere_shading = true;
  for (const auto& p : u.points) {
    values.insert(values.end(), {p.x, p.y, p.z, p.pressure});
    // Clamping decides whether the point is drawn, but the colour is asked for with the raw
    // pressure. -1 clamps to 0 and is skipped, 2 clamps to 1 and is drawn.
    if (std::clamp(p.pressure, 0.0f, 1.0f) > 0.03f) {
      pressed.positions.push_back({p.x, p.y, p.z});
      pressed.colors.push_back(tactile_colour(p.pressure));
      pressed.radii.push_back(-3.0f);
    }
  }
  // `values` was filled for pressed and unpressed points alike, so it holds points x 4 numbers and
  // matches the shape given here.
  const v::Tensor tensor{{static_cast<std::uint32_t>(u.points.size()), 4},
                         {"point", "x_y_z_pressure"},
                         std::move(values)};
  const v::AnyValues frame{{{"frame_sequence", static_cast<double>(u.header.seq), ""},
                            {"timestamp_us", static_cast<double>(u.header.timestamp_us), ""},
                            {"frame_id", std::nullopt, u.header.frame_id}}};
  // The time goes onto the stream first, because the row logged next takes it.
  stream.set_timestamp_nanos("device_time", device_time_ns(u.header.timestamp_us));
  // The path is dereferenced unchecked, so callers must pass an accepted frame id. A failed
  // assertion leaves this helper and not the calling test, which notices the absent row when it
  // counts `drawn`.
  ASSERT_TRUE(stream.log_archetypes(*glove_frame_path(u.header.frame_id, "hand/tactile"), pressed,
                                    tensor, frame));
}

// The tactile point cloud is logged uncomputed, of a shape shared while its frame id, point
// count and pressed count stay, and reaches a viewer as the row drawn at once did.
TEST(GloveScene, TactilePointsKeptUncomputedEncodeAsTheRowsDrawnAtOnceForEachPressedCount) {
  struct Case {
    const char* name;
    TactilePointsUpdate update;
    // Cases share a shape when frame id, point count and pressed count all agree; which points are
    // pressed does not matter. Case 1 presses points 0 and 2, case 0 points 1 and 3, and both are
    // (4, 2) on "l_wrist". Case 5 is (4, 2) too but on "r_wrist", so it needs its own.
    std::size_t shares_shape_of;  // the case whose shape this row's is; its own index if new
  };
  const Case cases[] = {
      {"two pressed",
       {{1, 10, "l_wrist"}, {{0, 0, 0, 0.03f}, {1, 0, 0, 0.5f}, {2, 0, 0, -1.0f}, {3, 0, 0, 2.0f}}},
       0},
      {"two others pressed",
       {{2, 20, "l_wrist"}, {{0, 1, 0, 0.9f}, {1, 1, 0, 0.01f}, {2, 1, 0, 0.04f}, {3, 1, 0, 0.0f}}},
       0},
      {"none pressed",
       {{3, 30, "l_wrist"},
        {{0, 2, 0, 0.01f}, {1, 2, 0, 0.03f}, {2, 2, 0, -0.5f}, {3, 2, 0, 0.0f}}},
       2},
      {"all pressed",
       {{4, 40, "l_wrist"}, {{0, 3, 0, 0.2f}, {1, 3, 0, 0.4f}, {2, 3, 0, 1.5f}, {3, 3, 0, 0.031f}}},
       3},
      {"fewer points", {{5, 50, "l_wrist"}, {{0, 4, 0, 0.5f}, {1, 4, 0, 0.6f}}}, 4},
      {"other frame",
       {{6, 60, "r_wrist"}, {{0, 5, 0, 0.5f}, {1, 5, 0, 0.0f}, {2, 5, 0, 0.7f}, {3, 5, 0, 0.0f}}},
       5},
      {"other frame again",
       {{7, 70, "r_wrist"}, {{0, 6, 0, 0.0f}, {1, 6, 0, 0.8f}, {2, 6, 0, 0.0f}, {3, 6, 0, 0.1f}}},
       5},
      {"none pressed, other frame",
       {{8, 80, "r_wrist"}, {{0, 7, 0, 0.0f}, {1, 7, 0, 0.0f}, {2, 7, 0, 0.0f}, {3, 7, 0, 0.0f}}},
       7},
  };
  auto sink = std::make_shared<test::viz::KeptBatches>();
  const auto stream = test::viz::unbatched_stream(sink, "Ovix Glove ZG1E0001");
  GloveScene scene(*stream, std::nullopt);
  // The reference rows go to a second stream of the same name, fed with the same updates in the
  // same order, so that index i means the same case in both lists.
  test::viz::CaptureStream eager("Ovix Glove ZG1E0001");
  for (const auto& c : cases) {
    ASSERT_TRUE(scene.log_update(c.update)) << c.name;
    log_eager_points(*eager.stream, c.update);
  }
  stream->flush_pending();
  // Pointers into the sink's batches, which stay untouched from here to the end of the test.
  std::vector<const v::Row*> kept;
  for (const auto& batch : sink->batches) {
    for (const v::Row& row : batch->rows) kept.push_back(&row);
  }
  const std::vector<v::Row> drawn = eager.take();
  ASSERT_EQ(kept.size(), std::size(cases));
  ASSERT_EQ(drawn.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const v::Row& row = *kept[i];
    // As logged, with no viewer to read it: every component is deferred.
    ASSERT_TRUE(row.deferred) << cases[i].name;
    EXPECT_TRUE(row.components.empty()) << cases[i].name;
    for (std::size_t j = 0; j <= i; ++j) {
      // Compares addresses, not contents: sharing means one object. All the kept rows are alive
      // together, so two different shapes cannot have the same address.
      EXPECT_EQ(&row.deferred->shape() == &kept[j]->deferred->shape(),
                cases[i].shares_shape_of == cases[j].shares_shape_of)
          << cases[i].name << " and " << cases[j].name;
    }
    // The size has to be right for a row that is still uncomputed, since it is asked for without
    // the components being there.
    EXPECT_EQ(v::wire::row_size(row), v::wire::row_size(drawn[i])) << cases[i].name;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Batches of one row, so a difference in the bytes points to its case.
    const v::Row* one_kept[] = {kept[i]};
    const v::Row* one_drawn[] = {&drawn[i]};
    EXPECT_EQ(v::wire::encode_batch(one_kept), v::wire::encode_batch(one_drawn)) << cases[i].name;
    EXPECT_EQ(v::materialized(*kept[i]), drawn[i]) << cases[i].name;
  }
}

TEST(GloveLayout, CapturedLayoutThenEyeBoundsVisibilityAndActivationLast) {
  Capture c;
  ASSERT_TRUE(send_glove_layout(*c.stream));
  const auto messages = c.sink->take_messages();
  // Five messages are indexed from the end below, and at least one has to come before them.
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages.back().kind, v::LayoutMessage::Kind::Activate);
  EXPECT_TRUE(messages.back().make_active);
  EXPECT_TRUE(messages.back().make_default);
  EXPECT_EQ(messages.back().store_id, "ovix_viz_blueprint_capture");
  // The views are looked up by class, since their paths are not fixed in the test and the later
  // checks build on them.
  const auto view3d = v::find_layout_view(messages, v::ViewClass::Spatial3D);
  const auto view2d = v::find_layout_view(messages, v::ViewClass::Spatial2D);
  ASSERT_TRUE(view3d && view2d);
  const std::size_t n = messages.size();
  // ... the eye property, the 2-D bounds, the left and right visibility overrides, activation.
  EXPECT_EQ(messages[n - 5].rows[0].path, *view3d + "/EyeControls3D");
  EXPECT_EQ(messages[n - 4].rows[0].path, *view2d + "/VisualBounds2D");
  EXPECT_EQ(
      messages[n - 3].rows[0].path,
      *view3d + "/ViewContents/individual_overrides/world/waist/l_wrist/hand/tactile/visualizers");
  EXPECT_EQ(
      messages[n - 2].rows[0].path,
      *view3d + "/ViewContents/individual_overrides/world/waist/r_wrist/hand/tactile/visualizers");
  for (const auto& m : messages) EXPECT_EQ(m.store_id, "ovix_viz_blueprint_capture");
  // The root container holds the two views with shares 45 and 55.
  bool found_root = false;
  for (const auto& m : messages) {
    for (const auto& row : m.rows) {
      // Rows without children are no containers. One that has them must hold exactly the two
      // views, 3-D first, so a nested container would fail here.
      if (!find_component(row, "Container:children")) continue;
      found_root = true;
      EXPECT_EQ(find_component(row, "Container:children")->texts,
                (std::vector<std::string>{*view3d, *view2d}));
      EXPECT_EQ(find_component(row, "Container:column_shares")->at<float>(1), 55.0f);
    }
  }
  // Without this check a layout with no container at all would skip the expectations in the loop
  // and pass.
  EXPECT_TRUE(found_root);
}

TEST(FindLayoutView, NoneAndAmbiguousAreErrors) {
  v::LayoutMessage m;
  // Two 3-D views in a single message: the lookup counts rows, not messages.
  m.rows.push_back(
      {"view/a", false, {}, v::ViewRecord{v::ViewClass::Spatial3D, "a", "world"}.components()});
  m.rows.push_back(
      {"view/b", false, {}, v::ViewRecord{v::ViewClass::Spatial3D, "b", "world"}.components()});
  // With two matches the lookup refuses instead of taking the first, since settings meant for one
  // view could otherwise land on the other.
  EXPECT_EQ(v::find_layout_view({m}, v::ViewClass::Spatial3D).error().message,
            "generated blueprint contains 2 3D views; the target is ambiguous");
  EXPECT_EQ(v::find_layout_view({m}, v::ViewClass::Spatial2D).error().message,
            "generated blueprint does not contain a 2D view");
}

}  // namespace
}  // namespace ovix::cli::viz

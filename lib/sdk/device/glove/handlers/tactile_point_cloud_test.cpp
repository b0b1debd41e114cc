/*
 * Runs the point cloud handler on a fake hub, once for each hand, and checks its output against
 * the mesh data. The skeletons fed in are built from the mesh's own bind pose, so the expected
 * points are simply the rest positions. Zones frames are pushed straight into the shared cache
 * instead of going through the zones handler. Each frame has its own base value, so a pressure in
 * the cloud tells which frame was picked. The order of the steps matters: the empty cache is
 * tested first, then the lookups, then the refused inputs.
 */
#include "sdk/device/glove/handlers/tactile_point_cloud.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "client/testing/log_capture.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "sdk/algorithms/mesh_skinning.hpp"
#include "sdk/algorithms/tactile_point_cloud.hpp"
#include "sdk/device/glove/handlers/tactile_zones.hpp"
#include "sdk/device/glove/handlers/testing/fake_hub.hpp"

namespace ovix::sdk::glove {
namespace {

using namespace std::chrono_literals;
using client::testing::LogCapture;
using testing::FakeGloveHub;

/// A zones frame at `t_us` whose every value is `value` plus its index in the zone's list.
std::shared_ptr<const core::TactileZones> zones_at(std::uint64_t t_us, float value) {
  auto z = std::make_shared<core::TactileZones>();
  z->header.timestamp_us = t_us;
  // List lengths in the order of the pointers below: palm, thumb, index, middle, ring, pinky.
  const std::array<std::size_t, 6> sizes{308, 50, 45, 60, 54, 55};
  std::array<std::vector<float>*, 6> lists{&z->palm,   &z->thumb, &z->index,
                                           &z->middle, &z->ring,  &z->pinky};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t k = 0; k < sizes[i]; ++k) lists[i]->push_back(value + float(k));
  }
  return z;
}

/// The skeleton of the skinner's bind pose (the mesh at rest) for `right`.
core::HandSkeleton bind_skeleton(bool right, std::uint32_t seq, std::uint64_t t_us,
                                 std::size_t joints = 21) {
  const auto& mesh = algorithms::MeshData::get(right);
  core::HandSkeleton s;
  s.header = {seq, t_us, right ? "r_wrist" : "l_wrist"};
  for (std::size_t k = 0; k < joints; ++k) {
    const std::string_view bone = algorithms::keypoint_bone_names()[k];
    // A name that is not found gives an index one past the last bone; the check for an empty name
    // below keeps the unnamed keypoint from using it.
    const auto b = std::size_t(std::find(mesh.bone_names.begin(), mesh.bone_names.end(), bone) -
                               mesh.bone_names.begin());
    float x = 0, y = 0, z = 0;  // keypoint 1 moves no bone
    if (!bone.empty()) {
      x = mesh.bind_translations[3 * b], y = mesh.bind_translations[3 * b + 1],
      z = mesh.bind_translations[3 * b + 2];
    }
    core::SkeletonJoint j;
    // Turns mesh axes into skeleton axes, with the signs of the first two depending on the hand.
    // The test applies the same mapping to the rest positions, and the two must stay in step.
    j.pose.position = right ? std::array<float, 3>{-x, z, y} : std::array<float, 3>{x, -z, y};
    s.joints.push_back(j);
  }
  return s;
}

// Builds the float from little-endian bytes, so the result does not depend on the host's byte
// order or on the alignment of the offset.
float f32_at(const std::vector<std::uint8_t>& data, std::size_t offset) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t(data[offset + i]) << (8 * i);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

TEST(TactilePointCloudHandler, PlacesEveryTaxelOnItsVertexWithTheNearestZonesPressure) {
  for (const char* side : {"left", "right"}) {
    SCOPED_TRACE(side);
    const bool right = std::string_view(side) == "right";
    // The zones cache is shared by the whole process, so each hand has its own serial number and
    // starts with no queue.
    FakeGloveHub hub(right ? "GLOVE-CLOUD-R" : "GLOVE-CLOUD-L");
    auto topic = hub.start(tactile_point_cloud_handler(), testing::hand_side_params(side));
    ASSERT_TRUE(topic);
    {
      LogCapture logs;
      ASSERT_TRUE(topic->send(bind_skeleton(right, 1, 1'000'000)));
      // Where no output is expected the whole timeout passes, hence a wait much shorter than the
      // default.
      EXPECT_EQ(topic->next<core::PointCloud>(200ms), std::nullopt)
          << "a cloud before any zones frame";
      EXPECT_TRUE(
          logs.has("tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=1000000)"))
          << logs.all();
    }
    zones_cache().push(hub.serial(), zones_at(990'000, 1000));
    zones_cache().push(hub.serial(), zones_at(1'000'000, 2000));
    zones_cache().push(hub.serial(), zones_at(1'010'000, 3000));

    struct Case {
      std::uint64_t skeleton_us;
      float base;              // of the zones frame picked
      std::uint64_t stamp_us;  // of the cloud
    };
    // The first skeleton matches the middle frame exactly and passes over the later one. Time 5 is
    // older than all three frames and gets the newest, but keeps its own stamp. Time 0 also gets
    // the newest and takes over its stamp.
    for (const Case c :
         {Case{1'000'000, 2000, 1'000'000}, Case{5, 3000, 5}, Case{0, 3000, 1'010'000}}) {
      SCOPED_TRACE(c.skeleton_us);
      ASSERT_TRUE(topic->send(bind_skeleton(right, 7, c.skeleton_us)));
      auto cloud = topic->next<core::PointCloud>();
      ASSERT_TRUE(cloud);
      EXPECT_EQ(cloud->header.seq, 7u);
      EXPECT_EQ(cloud->header.timestamp_us, c.stamp_us);
      EXPECT_EQ(cloud->header.frame_id, right ? "r_wrist" : "l_wrist");
      EXPECT_EQ(cloud->frame_id, cloud->header.frame_id);
      EXPECT_EQ(cloud->point_stride, 16u);
      ASSERT_EQ(cloud->fields.size(), 4u);
      EXPECT_EQ(cloud->fields[3].name, "pressure");
      EXPECT_EQ(cloud->fields[3].offset, 12u);
      EXPECT_EQ(cloud->fields[3].type, 7u);
      // 526 points of 16 bytes each make 8416.
      ASSERT_EQ(cloud->data.size(), 8416u);  // 526 points
      // At the bind pose every taxel sits on its vertex's rest position.
      const auto& mesh = algorithms::MeshData::get(right);
      const auto& layout = algorithms::taxel_layout();
      float worst = 0;
      for (std::size_t i = 0; i < layout.size(); ++i) {
        const std::size_t v = layout[i].vertex;
        const float x = mesh.positions[3 * v], y = mesh.positions[3 * v + 1],
                    z = mesh.positions[3 * v + 2];
        const Eigen::Vector3f rest = right ? Eigen::Vector3f(-x, z, y) : Eigen::Vector3f(x, -z, y);
        const Eigen::Vector3f got(f32_at(cloud->data, 16 * i), f32_at(cloud->data, 16 * i + 4),
                                  f32_at(cloud->data, 16 * i + 8));
        worst = std::max(worst, (got - rest).norm());
        // The zone lists hold 572 values for 526 points, so the expected pressure follows the
        // layout's index within the zone and not the point number. The sums are whole numbers
        // small enough for a float to hold exactly, which allows an exact comparison.
        ASSERT_EQ(f32_at(cloud->data, 16 * i + 12), c.base + float(layout[i].index))
            << "taxel " << i;
      }
      EXPECT_LT(worst, 1e-6f);
    }

    LogCapture logs;
    // The zones are still cached here; without them the handler would return at the lookup and
    // never report the joint count.
    ASSERT_TRUE(topic->send(bind_skeleton(right, 8, 1'000'000, 20)));
    EXPECT_EQ(topic->next<core::PointCloud>(200ms), std::nullopt);
    EXPECT_TRUE(logs.has("tactile_point_cloud: skeleton joint count 20 < 21")) << logs.all();
    ASSERT_TRUE(topic->send_bytes({0x01}));
    EXPECT_EQ(topic->next<core::PointCloud>(200ms), std::nullopt);
    EXPECT_TRUE(
        logs.has("tactile_point_cloud: failed to deserialize HandSkeleton: Hit the end of buffer, "
                 "expected more data"))
        << logs.all();
    // A dropped queue (a bad zones frame): the cloud waits again.
    zones_cache().remove(hub.serial());
    // This skeleton is valid and matched a frame earlier, so only the missing queue can hold the
    // cloud back.
    ASSERT_TRUE(topic->send(bind_skeleton(right, 9, 1'000'000)));
    EXPECT_EQ(topic->next<core::PointCloud>(200ms), std::nullopt);
  }
}

}  // namespace
}  // namespace ovix::sdk::glove

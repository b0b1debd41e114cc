/*
 * Runs the glove checks over tables of cases, each made by spoiling one valid message, and
 * compares the whole error text. An empty expected error marks a case that must pass. The passing
 * cases sit next to the limits: the shortest rotations, the exact counts and a field that ends
 * right at the stride.
 */
#include "commands/viz/glove/glove_frames.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace ovix::cli::viz {
namespace {

// Gives w = 1 so that the transform passes the length check; a case then fails only through the
// field it changes.
core::FrameTransform tf(const char* parent, const char* child) {
  core::FrameTransform t;
  t.parent_frame_id = parent;
  t.child_frame_id = child;
  t.rotation.w = 1;
  return t;
}

TEST(GloveFrames, TransformListChecks) {
  const float nan = std::nanf("");
  // Changes the last of three transforms, so the expected texts name index 2 and the checks must
  // get past two valid entries first.
  const auto with = [](auto change) {
    core::FrameTransforms l{{tf("a", "b"), tf("b", "c"), tf("c", "d")}};
    change(l.transforms[2]);
    return l;
  };
  const struct {
    const char* name;
    core::FrameTransforms list;
    std::string error;
  } cases[] = {
      {"empty", {}, "invalid frame transforms: expected at least one transform"},
      {"empty parent", with([](auto& t) { t.parent_frame_id.clear(); }),
       "invalid frame transform 2: parent frame id is empty"},
      {"empty child", with([](auto& t) { t.child_frame_id.clear(); }),
       "invalid frame transform 2: child frame id is empty"},
      {"same frame", with([](auto& t) { t.child_frame_id = "c"; }),
       "invalid frame transform 2: parent and child refer to the same frame 'c'"},
      {"NaN translation", with([&](auto& t) { t.translation[1] = nan; }),
       "invalid frame transform 2: non-finite translation"},
      {"NaN rotation", with([&](auto& t) { t.rotation.x = nan; }),
       "invalid frame transform 2: non-finite rotation"},
      {"zero-length rotation", with([](auto& t) {
         // Squared, this is 9e-8, just under the limit of about 1.19e-7.
         t.rotation = {0, 0, 0, 0.0003f};
       }),
       "invalid frame transform 2: zero-length rotation"},
      {"short rotation passes", with([](auto& t) {
         // Squared, this is 1e-6, above the limit, so a rotation far from unit length is still
         // accepted.
         t.rotation = {0, 0, 0, 0.001f};
       }),
       ""},
  };
  for (const auto& c : cases) {
    const auto r = validate_frame_transforms(c.list);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(GloveFrames, TactileMatrixAndSkeletonCounts) {
  // One value too few, the exact 24 x 31 = 744, and one too many.
  for (std::size_t n : {743u, 744u, 745u}) {
    core::TactileFrame f;
    f.data.assign(n, 1);
    const auto r = validate_tactile_matrix(f);
    EXPECT_EQ(static_cast<bool>(r), n == 744) << n;
    if (!r) {
      EXPECT_EQ(r.error(),
                "invalid tactile matrix: expected 744 values (24x31), got " + std::to_string(n));
    }
  }
  core::HandSkeleton s;
  s.joints.resize(20);
  const auto twenty = validate_hand_skeleton(s);
  ASSERT_FALSE(twenty);
  EXPECT_EQ(twenty.error(), "invalid hand skeleton: expected 21 joints, got 20");
  // The same skeleton, grown by one joint, now passes.
  s.joints.resize(21);
  EXPECT_TRUE(validate_hand_skeleton(s));
}

// Makes a cloud of `bytes` bytes with the same four floats at the start of each point that fits.
// The size is independent of the stride, so 8400 bytes at stride 16 give 525 points, one short. A
// stride under 16 writes no points, which also keeps a stride of 0 from looping without progress.
core::PointCloud cloud(std::uint32_t stride, std::size_t bytes) {
  core::PointCloud c;
  c.point_stride = stride;
  c.header.frame_id = "header_frame";
  c.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
  c.data.assign(bytes, 0);
  for (std::size_t i = 0; i + 16 <= bytes && stride >= 16; i += stride) {
    const float v[4] = {0.1f, 0.2f, 0.3f, 0.5f};
    std::memcpy(c.data.data() + i, v, sizeof v);
  }
  return c;
}

TEST(GloveFrames, TactilePointCloudDecoding) {
  // 526 points of 16 bytes are 8416 bytes.
  auto ok = decode_tactile_point_cloud(cloud(16, 8416));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->points.size(), 526u);
  EXPECT_EQ(ok->points[525].pressure, 0.5f);
  EXPECT_EQ(ok->header.frame_id, "header_frame");
  auto named = cloud(16, 8416);
  // The message's own frame id wins over the one in its header.
  named.frame_id = "own";
  EXPECT_EQ(decode_tactile_point_cloud(named)->header.frame_id, "own");

  // Starts from a cloud that decodes, so the one change made by `change` explains the outcome.
  const auto field = [](auto change) {
    auto c = cloud(16, 8416);
    change(c);
    return c;
  };
  const float nan = std::nanf("");
  // Fields may overlap: z at offset 12 shares the bytes of the pressure and still passes, since
  // only the fit within the stride is checked.
  const struct {
    const char* name;
    core::PointCloud c;
    std::string error;
  } cases[] = {
      {"stride 0", cloud(0, 0),
       "invalid tactile point cloud: point stride must be greater than zero"},
      {"527 points", cloud(16, 8432),
       "invalid tactile point cloud: expected 526 points (8416 bytes at stride 16), got 527 points "
       "(8432 bytes)"},
      {"short", cloud(16, 8400),
       "invalid tactile point cloud: expected 526 points (8416 bytes at stride 16), got 525 points "
       "(8400 bytes)"},
      {"no z", field([](auto& c) { c.fields[2].name = "w"; }),
       "invalid tactile point cloud: missing 'z' field"},
      {"pressure of type 8", field([](auto& c) { c.fields[3].type = 8; }),
       "invalid tactile point cloud field 'pressure': expected float32 type 7, got 8"},
      {"z at 13", field([](auto& c) { c.fields[2].offset = 13; }),
       "invalid tactile point cloud field 'z': offset 13 exceeds stride 16"},
      {"z at 12 accepted", field([](auto& c) { c.fields[2].offset = 12; }), ""},
      {"x twice: the first", field([](auto& c) {
         // The second "x" has a wrong type and an offset that does not fit, yet it does no harm
         // because the lookup stops at the first.
         c.fields.push_back({"x", 13, 9});
       }),
       ""},
      {"pressure and position NaN: the pressure", field([&](auto& c) {
         // Point 7 starts at byte 112, so these writes hit its x at 112 and its pressure at 124.
         // The expected error shows which is checked first.
         std::memcpy(c.data.data() + 16 * 7, &nan, 4);
         std::memcpy(c.data.data() + 16 * 7 + 12, &nan, 4);
       }),
       "invalid tactile point cloud: point 7 has non-finite pressure"},
      {"position NaN", field([&](auto& c) { std::memcpy(c.data.data() + 16 * 9 + 8, &nan, 4); }),
       "invalid tactile point cloud: point 9 has non-finite position"},
  };
  for (const auto& c : cases) {
    const auto r = decode_tactile_point_cloud(c.c);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace ovix::cli::viz

/*
 * Checks the compiled-in hand mesh, the taxel layout and the skinning against literal rows and
 * geometric invariants. The helpers read rows of the flat arrays as vectors and turn bind heads
 * into keypoint sets, either at rest or bent with a seeded generator. The Skinner tests work in
 * the wrist frame, so rest positions go through to_caller before a comparison, while the
 * Retargeter test stays in the mesh frame. The first test also pins what the others build on: the
 * bone order and that no bone has a parent.
 */
#include "sdk/algorithms/mesh_skinning.hpp"

#include <gtest/gtest.h>

#include <random>

#include "sdk/algorithms/tactile_point_cloud.hpp"

namespace ovix::sdk::algorithms {
namespace {

// The stored translation is relative to the parent. It can be read as a mesh-frame position
// because every parent is -1, which the first test checks.
Eigen::Vector3f bind_head(const MeshData& m, std::size_t bone) {
  return {m.bind_translations[3 * bone], m.bind_translations[3 * bone + 1],
          m.bind_translations[3 * bone + 2]};
}

Eigen::Vector3f vertex(const MeshData& m, std::size_t v) {
  return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

/// The caller's (wrist) frame of a mesh-frame point, as the skinner converts back.
Eigen::Vector3f to_caller(const Eigen::Vector3f& m, bool right) {
  // Both branches are proper rotations, and mirrored mesh points end up differing only in the sign
  // of y. The left thumb tip (0.0926, -0.0895, 0.0291) becomes (0.0926, -0.0291, -0.0895), and its
  // right twin with x = -0.0926 becomes (0.0926, 0.0291, -0.0895).
  return right ? Eigen::Vector3f(-m.x(), m.z(), m.y()) : Eigen::Vector3f(m.x(), -m.z(), m.y());
}

// An unknown name gives bone_names.size(), one past the last bone, so callers must pass a name
// that exists before they index with the result.
std::size_t bone_index(const MeshData& m, std::string_view name) {
  return std::size_t(std::find(m.bone_names.begin(), m.bone_names.end(), name) -
                     m.bone_names.begin());
}

/// The bind head of keypoint k's bone in the mesh frame (keypoint 1 has none: the origin).
Eigen::Vector3f keypoint_head(const MeshData& m, std::size_t k) {
  // The name lookup ties keypoint order to bone order, which differ: keypoint 5 starts the index
  // finger, whose bones start at 10.
  const std::string_view name = keypoint_bone_names()[k];
  return name.empty() ? Eigen::Vector3f::Zero() : bind_head(m, bone_index(m, name));
}

/// The bind pose's keypoints in the caller's frame.
std::array<Eigen::Vector3f, kSkeletonKeypoints> bind_keypoints(bool right) {
  const MeshData& m = MeshData::get(right);
  std::array<Eigen::Vector3f, kSkeletonKeypoints> k;
  for (std::size_t i = 0; i < kSkeletonKeypoints; ++i) k[i] = to_caller(keypoint_head(m, i), right);
  return k;
}

/// A bent hand: the bind keypoints of `right`, every finger joint's keypoints turned about the
/// finger's base by a random angle.
std::array<Eigen::Vector3f, kSkeletonKeypoints> bent_keypoints(bool right, std::uint32_t seed) {
  // A fixed seed makes the pose repeatable, so a failure can be reproduced from the seed alone.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> angle(-0.8f, 0.8f);
  auto k = bind_keypoints(right);
  for (std::size_t finger = 0; finger < 5; ++finger) {
    // Fingers take four keypoints each after the wrist: the bases are 1, 5, 9, 13 and 17, and
    // keypoint 0 stays put.
    const std::size_t base = 1 + 4 * finger;
    for (std::size_t j = base + 1; j < base + 4; ++j) {
      const Eigen::AngleAxisf turn(angle(rng), Eigen::Vector3f(1, 0.2f, 0.1f).normalized());
      // The pivot is the preceding keypoint, already in its final place. Turning j and everything
      // beyond it about that point adds the bends up along the finger and keeps each segment's
      // length, as real bones would.
      const Eigen::Vector3f pivot = k[j - 1];
      for (std::size_t n = j; n < base + 4; ++n) k[n] = pivot + turn * (k[n] - pivot);
    }
  }
  return k;
}

// Literal values catch a reordered or truncated array that would still load and skin without an
// error.
TEST(MeshData, TheCompiledInMeshHasTheGlovesCountsAndTellingRows) {
  const MeshData& left = MeshData::get(false);
  const MeshData& right = MeshData::get(true);
  // This order fixes the bone numbers used below, such as 18 for the thumb tip and 24 for the
  // wrist.
  const std::vector<std::string> names{"middle-finger-metacarpal",
                                       "middle-finger-phalanx-proximal",
                                       "middle-finger-phalanx-intermediate",
                                       "middle-finger-phalanx-distal",
                                       "middle-finger-tip",
                                       "ring-finger-metacarpal",
                                       "ring-finger-phalanx-proximal",
                                       "ring-finger-phalanx-intermediate",
                                       "ring-finger-phalanx-distal",
                                       "ring-finger-tip",
                                       "index-finger-metacarpal",
                                       "index-finger-phalanx-proximal",
                                       "index-finger-phalanx-intermediate",
                                       "index-finger-phalanx-distal",
                                       "index-finger-tip",
                                       "thumb-metacarpal",
                                       "thumb-phalanx-proximal",
                                       "thumb-phalanx-distal",
                                       "thumb-tip",
                                       "pinky-finger-metacarpal",
                                       "pinky-finger-phalanx-proximal",
                                       "pinky-finger-phalanx-intermediate",
                                       "pinky-finger-phalanx-distal",
                                       "pinky-finger-tip",
                                       "wrist"};
  for (const MeshData* m : {&left, &right}) {
    EXPECT_EQ(m->vertex_count(), 2187u);
    // 12954 indices make 4318 triangles.
    EXPECT_EQ(m->indices.size(), 12954u);
    EXPECT_EQ(m->bone_names, names);
    EXPECT_EQ(m->mesh_bind_matrix, Eigen::Matrix4f::Identity());
    for (std::int16_t p : m->parents) EXPECT_EQ(p, -1);
    // Joint and triangle entries index other arrays, so each must stay below the bone or vertex
    // count. ASSERT stops at the first bad entry instead of reporting thousands.
    for (std::uint16_t j : m->joints) ASSERT_LT(j, 25u);
    for (std::uint16_t i : m->indices) ASSERT_LT(i, 2187u);
    for (std::size_t v = 0; v < m->vertex_count(); ++v) {
      float sum = 0;
      for (std::size_t k = 0; k < 4; ++k) sum += m->weights[4 * v + k];
      // A sum away from 1 would scale the blended vertex towards or away from the origin.
      ASSERT_NEAR(sum, 1.0f, 1e-6f) << "vertex " << v;
    }
  }
  // The wrist and the five metacarpals all have their heads at the mesh origin.
  for (std::size_t b : {24, 0, 5, 10, 15, 19})
    EXPECT_EQ(bind_head(left, b), Eigen::Vector3f::Zero()) << b;
  auto rotation = [](const MeshData& m, std::size_t b) {
    return std::array<float, 4>{m.bind_rotations[4 * b], m.bind_rotations[4 * b + 1],
                                m.bind_rotations[4 * b + 2], m.bind_rotations[4 * b + 3]};
  };
  // In (x, y, z, w) order this is a half turn about y. Reading w first would give another
  // rotation.
  EXPECT_EQ(rotation(left, 24), (std::array<float, 4>{0, 1, 0, 0}));
  EXPECT_EQ(bind_head(left, 1), Eigen::Vector3f(-0.0012f, -0.0916f, -0.0049f));
  EXPECT_EQ(bind_head(left, 18), Eigen::Vector3f(0.0926f, -0.0895f, 0.0291f));
  // The four-digit values have a squared length of 0.99998, not 1, which is why such rows need
  // normalising before use as rotations.
  EXPECT_EQ(rotation(left, 18), (std::array<float, 4>{0, 0.7071f, -0.7071f, 0}));
  EXPECT_EQ(vertex(left, 0), Eigen::Vector3f(0.050824f, -0.060033f, 0.021359f));
  // Vertex 0 follows the proximal thumb bone (16), the index metacarpal (10) and the distal thumb
  // bone (17) with 0.6118 + 0.0380 + 0.3502 = 1. The fourth slot names bone 0 but has weight 0, so
  // it adds nothing.
  EXPECT_EQ((std::array<std::uint16_t, 4>{left.joints[0], left.joints[1], left.joints[2],
                                          left.joints[3]}),
            (std::array<std::uint16_t, 4>{16, 10, 17, 0}));
  EXPECT_EQ(
      (std::array<float, 4>{left.weights[0], left.weights[1], left.weights[2], left.weights[3]}),
      (std::array<float, 4>{0.6118f, 0.0380f, 0.3502f, 0}));
  // The right set is the left one mirrored in x.
  for (std::size_t v = 0; v < left.vertex_count(); ++v) {
    // Exact equality is right here, since negating a float only flips its sign and rounds nothing.
    ASSERT_EQ(vertex(right, v),
              Eigen::Vector3f(-vertex(left, v).x(), vertex(left, v).y(), vertex(left, v).z()));
  }
  for (std::size_t b = 0; b < 25; ++b) {
    const Eigen::Vector3f l = bind_head(left, b);
    EXPECT_EQ(bind_head(right, b), Eigen::Vector3f(-l.x(), l.y(), l.z()));
  }
  // The left thumb lies on +x, the fingertips at negative y.
  EXPECT_GT(bind_head(left, 18).x(), 0);
  EXPECT_LT(bind_head(left, 4).y(), bind_head(left, 1).y());
}

// The rows sample both ends of the layout and the step from palm to thumb. The loop below then
// checks every taxel against the zone bounds.
TEST(TaxelLayout, GroupsTheTaxelsByZoneOnTheirVertices) {
  const auto& layout = taxel_layout();
  struct Row {
    std::size_t taxel;
    std::uint16_t vertex;
    std::uint8_t zone;
    std::uint16_t index;
  };
  for (const Row r : {Row{0, 490, 0, 1}, Row{1, 485, 0, 2}, Row{287, 766, 0, 304},
                      Row{288, 32, 1, 1}, Row{525, 1552, 5, 50}}) {
    SCOPED_TRACE(r.taxel);
    EXPECT_EQ(layout[r.taxel].vertex, r.vertex);
    EXPECT_EQ(layout[r.taxel].zone, r.zone);
    EXPECT_EQ(layout[r.taxel].index, r.index);
  }
  // A zone runs from its first taxel to the one before the next zone's first, so the palm has 288
  // taxels and the thumb 41. The list lengths are larger, because indices skip some entries and
  // entry 0 is never used.
  const std::array<std::size_t, 6> first{0, 288, 329, 372, 430, 482};
  const std::array<std::size_t, 6> length{308, 50, 45, 60, 54, 55};
  std::uint16_t lowest = 0xFFFF, highest = 0;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // upper_bound finds the first zone that starts after taxel i, and the one before it holds i.
    // Taxel 328 gives position 2, hence zone 1, and taxel 329 gives zone 2.
    const std::size_t zone =
        std::size_t(std::upper_bound(first.begin(), first.end(), i) - first.begin()) - 1;
    ASSERT_EQ(layout[i].zone, zone) << i;
    ASSERT_GE(layout[i].index, 1u) << i;
    ASSERT_LT(layout[i].index, length[zone]) << i;
    if (i == first[zone]) {
      EXPECT_EQ(layout[i].index, 1u) << i;
    }
    lowest = std::min(lowest, layout[i].vertex);
    highest = std::max(highest, layout[i].vertex);
  }
  EXPECT_EQ(lowest, 1u);
  // The highest vertex used stays below the mesh's 2187, so a full skinned mesh covers every
  // taxel.
  EXPECT_EQ(highest, 1673u);
}

// With each keypoint on its own bind head no bone moves, so skinning must cancel out to the rest
// mesh. This exercises the frame conversion both ways and the inverse bind matrices together.
TEST(Skinner, TheBindPoseGivesTheRestPositions) {
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    const MeshData& m = MeshData::get(right);
    Skinner skinner(right);
    const auto keypoints = bind_keypoints(right);
    auto out = skinner.skin(keypoints);
    ASSERT_EQ(out.size(), 2187u);
    float worst = 0;
    for (std::size_t v = 0; v < out.size(); ++v)
      worst = std::max(worst, (out[v] - to_caller(vertex(m, v), right)).norm());
    // Positions are in metres, so the bound is one micron.
    EXPECT_LT(worst, 1e-6f);
  }
}

TEST(Skinner, TheRightSkinnerMirrorsTheLeftOne) {
  // The right mesh is the left one mirrored in the mesh frame's x, which is the wrist frame's y:
  // left keypoints mirrored in y give the left vertices mirrored in y.
  Skinner left(false), right(true);
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto k = bent_keypoints(false, seed);
    std::array<Eigen::Vector3f, kSkeletonKeypoints> mirrored;
    for (std::size_t i = 0; i < k.size(); ++i)
      mirrored[i] = Eigen::Vector3f(k[i].x(), -k[i].y(), k[i].z());
    const auto l = left.skin(k);
    const std::vector<Eigen::Vector3f> a(l.begin(), l.end());
    const auto r = right.skin(mirrored);
    float worst = 0, moved = 0;
    for (std::size_t v = 0; v < a.size(); ++v) {
      worst = std::max(worst, (r[v] - Eigen::Vector3f(a[v].x(), -a[v].y(), a[v].z())).norm());
      moved = std::max(moved, (a[v] - to_caller(vertex(MeshData::get(false), v), false)).norm());
    }
    EXPECT_LT(worst, 1e-6f);
    // Two skinners stuck in the rest pose would also mirror each other, so the check counts only
    // if some vertex moved more than 1 cm.
    EXPECT_GT(moved, 0.01f) << "the pose moved nothing";
  }
}

TEST(Skinner, AVertexOfOneBoneMovesRigidlyWithIt) {
  // Vertices with weights (1, 0, 0, 0) on one bone keep their distances to each other and to
  // the bone's head, however the hand bends.
  const MeshData& m = MeshData::get(false);
  const std::size_t distal = bone_index(m, "index-finger-phalanx-distal");
  std::vector<std::size_t> rigid;
  for (std::size_t v = 0; v < m.vertex_count(); ++v) {
    // The weight is compared exactly, because any share of a second bone would bend the vertex
    // away from rigid motion.
    if (m.weights[4 * v] == 1.0f && m.joints[4 * v] == distal) rigid.push_back(v);
  }
  // With a single vertex the pairwise check would compare it only with itself.
  ASSERT_GE(rigid.size(), 2u);
  Skinner skinner(false);
  const auto k = bent_keypoints(false, 7);
  auto out = skinner.skin(k);
  // Index keypoints run 5 to 8 from the proximal bone, so the distal bone's head sits on keypoint
  // 7.
  const Eigen::Vector3f head = k[7];  // the index finger's distal keypoint
  const Eigen::Vector3f rest_head = to_caller(bind_head(m, distal), false);
  for (std::size_t v : rigid) {
    const Eigen::Vector3f rest = to_caller(vertex(m, v), false);
    EXPECT_NEAR((out[v] - head).norm(), (rest - rest_head).norm(), 1e-6f) << v;
    EXPECT_NEAR((out[v] - out[rigid[0]]).norm(),
                (rest - to_caller(vertex(m, rigid[0]), false)).norm(), 1e-6f)
        << v;
  }
  EXPECT_GT((out[rigid[0]] - to_caller(vertex(m, rigid[0]), false)).norm(), 0.005f)
      << "the bone did not move";
}

TEST(Retargeter, KeepsBindRotationsWhereTheDirectionSaysNothing) {
  const MeshData& m = MeshData::get(false);
  const Retargeter r(m.bone_names, m.bind_translations, m.bind_rotations, m.parents);
  std::array<Eigen::Vector3f, kSkeletonKeypoints> k;
  // These heads are not passed through to_caller, because solve takes mesh-frame keypoints and
  // only Skinner converts.
  for (std::size_t i = 0; i < kSkeletonKeypoints; ++i) k[i] = keypoint_head(m, i);
  std::vector<Eigen::Vector3f> t(25);
  std::vector<Eigen::Quaternionf> q(25);
  r.solve(k, t, q);
  const auto bind = bind_world_matrices(m.bind_translations, m.bind_rotations, m.parents);
  // Matrices are compared rather than quaternions, since q and -q are the same rotation.
  auto same_rotation = [](const Eigen::Quaternionf& a, const Eigen::Matrix4f& w) {
    return (a.toRotationMatrix() - w.topLeftCorner<3, 3>()).norm() < 1e-6f;
  };
  for (std::size_t b = 0; b < 25; ++b) EXPECT_TRUE(same_rotation(q[b], bind[b])) << m.bone_names[b];

  const std::size_t prox = bone_index(m, "index-finger-phalanx-proximal");
  const std::size_t inter = bone_index(m, "index-finger-phalanx-intermediate");
  const std::size_t distal = bone_index(m, "index-finger-phalanx-distal");
  struct Case {
    const char* what;
    std::function<void(std::array<Eigen::Vector3f, kSkeletonKeypoints>&)> change;
    std::size_t bone;
    bool keeps;
  };
  // Each case changes one keypoint and names the bone whose direction it affects. The 1 mm along z
  // in the first case tilts the fold slightly off an exact reversal.
  const Case cases[] = {
      // The intermediate keypoint folded back past 171.9° from the proximal one.
      {"folded back",
       [&](auto& kp) { kp[6] = kp[5] - (kp[6] - kp[5]) + Eigen::Vector3f(0, 0, 0.001f); }, prox,
       true},
      // The intermediate and distal keypoints at one position: a zero-length bone.
      {"zero length", [&](auto& kp) { kp[7] = kp[6]; }, inter, true},
      {"bent",
       [&](auto& kp) {
         // Half a radian (about 28.6°) is far from the fold-back limit, so the intermediate bone
         // has to turn. This shows that the two cases above keep their rotation for a reason.
         kp[7] = kp[6] + Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitX()) * (kp[7] - kp[6]);
       },
       inter, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the bind keypoints, so changes do not add up.
    auto kp = k;
    c.change(kp);
    r.solve(kp, t, q);
    EXPECT_EQ(same_rotation(q[c.bone], bind[c.bone]), c.keeps);
  }
  (void)distal;
  // Keypoint 1 (the thumb's base) has no bone.
  auto moved = k;
  moved[1] += Eigen::Vector3f(0.05f, 0.05f, 0.05f);
  std::vector<Eigen::Vector3f> t2(25);
  std::vector<Eigen::Quaternionf> q2(25);
  // The cases above left their last pose in t and q, so the unmoved keypoints are solved again as
  // the reference.
  r.solve(k, t, q);
  r.solve(moved, t2, q2);
  for (std::size_t b = 0; b < 25; ++b) {
    // Equality is exact: the same inputs give the same bits, and any use of keypoint 1 would show
    // up.
    EXPECT_EQ(t[b], t2[b]);
    EXPECT_EQ(q[b].coeffs(), q2[b].coeffs());
  }
}

}  // namespace
}  // namespace ovix::sdk::algorithms

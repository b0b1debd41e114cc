/*
 * Builds synthetic glove and robot-hand data for scene tests without any device. Poses, pressures
 * and forces are sine waves of a tick number at about 60 ticks per second, so the same tick gives
 * the same values. The glove side yields a list of updates per tick. The hand side needs a model
 * and a fingertip geometry first, which are then passed to the tick function; that call also moves
 * the model's joints.
 */
#include "support/viz/demo_scenes.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace ovix::test::viz {

using namespace ovix::cli::viz;

// Builds a binary STL of a box centred on the origin, with sides in the caller's unit. The size is
// fixed: an 80-byte header, a 4-byte triangle count and 12 triangles of 50 bytes, 684 bytes in
// all.
std::vector<std::uint8_t> box_stl(float sx, float sy, float sz) {
  const float x = sx / 2, y = sy / 2, z = sz / 2;
  const Vec3 c[8] = {{-x, -y, -z}, {x, -y, -z}, {x, y, -z}, {-x, y, -z},
                     {-x, -y, z},  {x, -y, z},  {x, y, z},  {-x, y, z}};
  // Two triangles per side, as indices into `c`, wound counter-clockwise seen from outside so that
  // the right-hand rule gives outward normals.
  const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  std::vector<std::uint8_t> out(80, 0);
  const std::uint32_t n = 12;
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n),
             reinterpret_cast<const std::uint8_t*>(&n) + 4);
  for (const auto& f : faces) {
    // Floats 0 to 2 are the normal, left zero; corner k starts at float 3 + 3k, so the last corner
    // fills floats 9 to 11.
    float tri[12] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) std::memcpy(&tri[3 + 3 * k], c[f[k]].data(), 12);
    const auto* b = reinterpret_cast<const std::uint8_t*>(tri);
    out.insert(out.end(), b, b + 48);
    // The two zero bytes are the attribute count that ends an STL triangle record; without them
    // the next triangle would be read from the wrong offset.
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

GloveEmfMeshes demo_glove_meshes() {
  GloveEmfMeshes m;
  m.transmitter_stl = box_stl(0.03f, 0.03f, 0.01f);
  m.receiver_stl = box_stl(0.018f, 0.01f, 0.022f);
  return m;
}

namespace {

core::FrameTransform transform(const char* parent, const char* child, std::array<float, 3> t,
                               std::uint64_t ts) {
  core::FrameTransform f;
  f.timestamp_us = ts;
  f.parent_frame_id = parent;
  f.child_frame_id = child;
  f.translation = t;
  f.rotation = {0, 0, 0, 1};
  return f;
}

}  // namespace

std::vector<GloveSceneUpdate> demo_glove_tick(std::uint64_t n) {
  // Microseconds, with a sixtieth of a second rounded to 16,667: tick 60 is 1,000,020 us after
  // tick 0, while `t` is exactly 1.
  const std::uint64_t ts = 1'700'000'000'000'000 + n * 16'667;
  const float t = static_cast<float>(n) / 60.0f;
  std::vector<GloveSceneUpdate> out;
  out.push_back(
      StaticTransformsUpdate{{{transform("waist", "l_wrist", {0.2f, 0.0f, -0.1f}, ts),
                               transform("l_wrist", "l_hand_emf_tx", {0, 0, 0.02f}, ts),
                               transform("l_wrist", "l_palm_imu_link", {0.01f, 0, 0}, ts)}}});
  out.push_back(TransformsUpdate{{{transform("world", "waist", {0, 0, 0.01f * std::sin(t)}, ts)}}});
  core::EmfPoseArray emf;
  emf.header = {static_cast<std::uint32_t>(n), ts, "l_hand_emf_tx"};
  for (int i = 0; i < 5; ++i) {
    core::EmfPose p;
    p.pose.position = {0.02f * i, 0.08f + 0.005f * std::sin(t + i), -0.01f};
    p.pose.orientation = {0, 0, 0, 1};
    p.confidence = 0.8f + 0.03f * i;
    emf.poses.push_back(p);
  }
  out.push_back(emf);
  core::HandSkeleton skeleton;
  skeleton.header = {static_cast<std::uint32_t>(n), ts, "l_wrist"};
  for (int j = 0; j < 21; ++j) {
    core::SkeletonJoint joint;
    joint.name = j == 0 ? "wrist" : fmt::format("joint_{}", j);
    // Joint 0 is the wrist and joints 1 to 20 are four per finger: joint 7 is finger 1, k = 3.
    const int finger = j == 0 ? 0 : (j - 1) / 4;
    const int k = j == 0 ? 0 : (j - 1) % 4 + 1;
    const float bend = 0.3f * (1 + std::sin(t + finger));
    joint.pose.position = {0.02f * (finger - 2), 0.025f * k * std::cos(bend * k * 0.3f),
                           -0.01f * k * std::sin(bend)};
    joint.pose.orientation = {0, 0, 0, 1};
    joint.confidence = 1.0f - 0.04f * j;
    skeleton.joints.push_back(joint);
  }
  out.push_back(skeleton);
  TactilePointsUpdate points;
  points.header = {static_cast<std::uint32_t>(n), ts, "l_wrist"};
  for (int i = 0; i < 40; ++i) {
    const float pressure = 0.5f + 0.5f * std::sin(t * 2 + i * 0.3f);
    // The points form a grid of 8 columns and 5 rows; `i / 8` is integer division, so point 39
    // lands in column 7, row 4.
    points.points.push_back({0.003f * (i % 8), 0.06f + 0.003f * (i / 8), -0.012f, pressure});
  }
  out.push_back(points);
  core::TactileFrame matrix;
  matrix.header = {static_cast<std::uint32_t>(n), ts, "l_wrist"};
  // 24 rows of 31 columns, stored row by row: row 2, column 3 is element 65.
  matrix.data.resize(744);
  for (int r = 0; r < 24; ++r) {
    for (int c = 0; c < 31; ++c) {
      float v = 0.5f + 0.5f * std::sin(t + r * 0.4f + c * 0.2f);
      // The column test comes first, so the first three columns hold -1 even in the two unpressed
      // rows.
      if (c < 3)
        v = -1.0f;  // no taxel there
      else if (r < 2)
        v = 0.0f;  // not pressed
      matrix.data[r * 31 + c] = v;
    }
  }
  out.push_back(matrix);
  return out;
}

HandSceneModel demo_hand_model() {
  HandSceneModel m;
  m.root_link = "base_link";
  m.side = 1;
  m.visuals.push_back(
      {"viz/hand/model/visual_00", "base_link", box_stl(0.09f, 0.02f, 0.1f), mat4_identity()});
  // Visual 00 is the palm box above, so the links of the five fingers take 01 to 20.
  int visual = 1;
  for (int f = 0; f < 5; ++f) {
    for (int j = 0; j < 4; ++j) {
      UrdfJoint joint;
      joint.name = fmt::format("F{}S{}", f, j + 1);
      joint.type = UrdfJoint::Type::Revolute;
      joint.parent = j == 0 ? "base_link" : fmt::format("f{}_link{}", f, j);
      joint.child = fmt::format("f{}_link{}", f, j + 1);
      joint.origin = mat4_identity();
      joint.origin[3] = j == 0 ? std::array<float, 4>{0.02f * (f - 2), 0, 0.05f, 1}
                               : std::array<float, 4>{0, 0, 0.025f, 1};
      joint.axis = {1, 0, 0};
      // Position index of the joint, four per finger: F2S3 is 2 * 4 + 2 = 10. `demo_hand_tick`
      // fills the same 20 positions.
      m.joint_table[joint.name] = f * 4 + j;
      m.joints.push_back(joint);
      Mat4 offset = mat4_identity();
      // Moves the box half a link length along z, so it is centred between this joint and the next
      // one 0.025 further on.
      offset[3] = {0, 0, 0.0125f, 1};
      m.visuals.push_back({fmt::format("viz/hand/model/visual_{:02}", visual++), joint.child,
                           box_stl(0.014f, 0.014f, 0.022f), offset});
    }
    // The tip sensor sits at the end of the last link.
    Mat4 tip = mat4_identity();
    // Given from the base with the finger straight: the first joint is at 0.05 and four links of
    // 0.025 add 0.1.
    tip[3] = {0.02f * (f - 2), 0, 0.05f + 0.1f, 1};
    m.tip_sensor_poses[f] = tip;
  }
  return m;
}

FingerGeometry demo_hand_geometry(std::size_t taxels) {
  FingerGeometry g;
  // Side of the smallest square grid that holds all taxels: 10 taxels give 4 columns, the last one
  // in column 1 of row 2. With no taxels the side is 0, but the loop that divides by it does not
  // run.
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(double(taxels))));
  for (int f = 0; f < 5; ++f) {
    FingertipGeometry pad;
    for (std::size_t i = 0; i < taxels; ++i) {
      pad.taxels.push_back({0.0012f * float(i % side), 0.0012f * float(i / side), 0});
      pad.orientations.push_back({0, 0, 0, 1});
    }
    // Differs by finger, 0x1000 to 0x1004; `demo_hand_tick` copies it into the frame made for that
    // pad.
    pad.digest = 0x1000u + static_cast<std::uint32_t>(f);
    pad.force_unit = 1;
    g[f] = pad;
  }
  return g;
}

HandFrameState demo_hand_tick(HandSceneModel& model, const FingerGeometry& geometry,
                              std::uint64_t n) {
  const float t = static_cast<float>(n) / 60.0f;
  // Angles swing between 0 and 0.8.
  for (int i = 0; i < 20; ++i) model.positions[i] = 0.4f * (1 + std::sin(t + 0.3f * i));
  HandFrameState s;
  // The state keeps a pointer, so the model must outlive it, and a later tick on the same model
  // changes the positions seen through earlier states.
  s.model = &model;
  s.geometry = geometry;
  s.timestamp_us = 1'000'000 + n * 16'667;
  s.last_joint_timestamp_us = s.timestamp_us;
  s.joint_frame_count = n + 1;
  for (int f = 0; f < 5; ++f) {
    // A finger without geometry gets no frame.
    if (!geometry[f]) continue;
    FingertipFrame frame;
    for (std::size_t i = 0; i < geometry[f]->taxels.size(); ++i) {
      frame.forces.push_back({0, 0, -0.5f * (1 + std::sin(t * 3 + 0.2f * i + f))});
    }
    // A wave of its own between -3 and -1 along z, not the sum of the taxel forces.
    frame.resultant = {0.1f, 0, -2.0f - std::sin(t + f)};
    frame.timestamp_us = s.timestamp_us;
    frame.seq = static_cast<std::uint32_t>(n);
    frame.digest = geometry[f]->digest;
    s.frames[f] = frame;
  }
  return s;
}

}  // namespace ovix::test::viz

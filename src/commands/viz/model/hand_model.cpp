/*
 * Turns a hand's URDF text and mesh bytes into a posed model, then moves that model with joint
 * frames. Building validates the description, fills the scene's visuals and joints, and plans once
 * the order in which links receive their poses. After that a frame changes only the joint
 * positions, and the planned steps are replayed to refresh the link and tip poses. The plan hands
 * out the slot numbers that the steps, link poses and tip links share, so a model has to be built
 * before a frame can be applied to it.
 */
#include "commands/viz/model/hand_model.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <set>

#include "commands/viz/model/stl.hpp"

namespace ovix::cli::viz {
namespace {

// Four joints per finger, thumb first. The order is a contract with joint_index_of_nid, which
// computes finger * 4 + joint: entry 5 is the index finger's second joint,
// "_index_finger_mcp_abd".
constexpr std::array<std::string_view, 20> kJointSuffixes{
    "_thumb_cmc_flex",         "_thumb_cmc_abd",         "_thumb_mcp",         "_thumb_ip",
    "_index_finger_mcp_flex",  "_index_finger_mcp_abd",  "_index_finger_pip",  "_index_finger_dip",
    "_middle_finger_mcp_flex", "_middle_finger_mcp_abd", "_middle_finger_pip", "_middle_finger_dip",
    "_ring_finger_mcp_flex",   "_ring_finger_mcp_abd",   "_ring_finger_pip",   "_ring_finger_dip",
    "_pinky_mcp_flex",         "_pinky_mcp_abd",         "_pinky_pip",         "_pinky_dip",
};
constexpr std::array<std::string_view, 5> kTipFrames{
    "_thumb_tip_sensor_frame", "_index_finger_tip_sensor_frame", "_middle_finger_tip_sensor_frame",
    "_ring_finger_tip_sensor_frame", "_pinky_tip_sensor_frame"};

std::string_view side_prefix(int side) { return side != 0 ? "r" : "l"; }

// Prismatic, floating and planar joints are not counted here, so an extra one passes the
// unmapped-joint check. It is still refused later, because plan_link_poses makes no step for those
// types.
bool actuated(const korvel::urdf::Joint& j) {
  return j.type == "revolute" || j.type == "continuous";
}

UrdfJoint::Type scene_joint_type(const korvel::urdf::Joint& j) {
  if (j.type == "revolute") return UrdfJoint::Type::Revolute;
  if (j.type == "continuous") return UrdfJoint::Type::Continuous;
  if (j.type == "prismatic") return UrdfJoint::Type::Prismatic;
  if (j.type == "floating") return UrdfJoint::Type::Floating;
  if (j.type == "planar") return UrdfJoint::Type::Planar;
  // Any type string not listed above ends up as a rigid connection.
  return UrdfJoint::Type::Fixed;
}

// The joint's axis made unit length, none when it cannot be.
std::optional<Vec3> normalized_axis(const Vec3& a) {
  if (!vec3_is_finite(a)) return std::nullopt;
  const float sq = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
  // Written as a negated comparison so that a NaN would be refused too. An axis of (0.0001, 0, 0)
  // has a squared length of 1e-8 and is refused; (0, 0, 2) gives 4, a factor of 0.5 and the result
  // (0, 0, 1).
  if (!(sq > 1.1920929e-7f)) return std::nullopt;
  const float k = 1.0f / std::sqrt(sq);
  return Vec3{a[0] * k, a[1] * k, a[2] * k};
}

}  // namespace

std::string_view hand_finger_name(int finger) {
  static constexpr std::array<std::string_view, 5> kNames{"thumb", "index", "middle", "ring",
                                                          "pinky"};
  // An out-of-range finger gives "unknown" here, whereas the two name builders below throw from
  // at().
  return finger >= 0 && finger < 5 ? kNames[static_cast<std::size_t>(finger)]
                                   : std::string_view("unknown");
}

std::string hand_joint_name(int side, int index) {
  // A negative index becomes a huge size_t, so at() throws for it just as it does for 20 and
  // above.
  return fmt::format("{}{}", side_prefix(side), kJointSuffixes.at(static_cast<std::size_t>(index)));
}

std::string tip_sensor_frame_name(int side, int finger) {
  return fmt::format("{}{}", side_prefix(side), kTipFrames.at(static_cast<std::size_t>(finger)));
}

Mat4 urdf_origin_to_mat4(const korvel::urdf::Origin& origin) {
  const float tx = static_cast<float>(origin.xyz[0]);
  const float ty = static_cast<float>(origin.xyz[1]);
  const float tz = static_cast<float>(origin.xyz[2]);
  const auto [qx, qy, qz, qw] =
      rpy_to_quat(static_cast<float>(origin.rpy[0]), static_cast<float>(origin.rpy[1]),
                  static_cast<float>(origin.rpy[2]));
  // Each m[i] is a column, with the translation in m[3]. A yaw of 90 degrees has qz = qw = 0.7071,
  // so m[0] comes out as about (0, 1, 0, 0): the x axis turns onto y.
  Mat4 m{};
  m[0] = {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy + qz * qw), 2 * (qx * qz - qy * qw), 0};
  m[1] = {2 * (qx * qy - qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz + qx * qw), 0};
  m[2] = {2 * (qx * qz + qy * qw), 2 * (qy * qz - qx * qw), 1 - 2 * (qx * qx + qy * qy), 0};
  m[3] = {tx, ty, tz, 1};
  return m;
}

std::uint64_t model_asset_budget(std::uint64_t history_budget) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The comparison comes first because the unsigned subtraction would wrap to a huge budget for
  // anything under 1 MiB.
  return history_budget < kMiB ? 0 : history_budget - kMiB;
}

namespace {

// The link poses and tip poses from the current positions, along the model's steps.
void update_link_poses(HandModel& model) {
  const HandSceneModel& s = model.scene;
  for (const LinkStep& step : model.link_steps) {
    // Reads a pose written by an earlier step, or the root's identity in slot 0. Reordering
    // link_steps would use stale parent poses. The joint's rotation is applied inside its origin
    // frame, so it comes last in the product.
    const Mat4 placed = mat4_mul(model.link_poses[step.parent], step.origin);
    model.link_poses[step.child] =
        step.axis ? mat4_mul(placed, axis_angle(*step.axis, s.positions[step.position])) : placed;
  }
  for (std::size_t f = 0; f < 5; ++f) {
    model.scene.tip_sensor_poses[f] = model.link_poses[model.tip_links[f]];
  }
}

// The order in which the joints resolve from the root link, each once its parent link has a
// pose; fails naming the joints that never do. A link that several joints name has one slot.
Result<void, std::string> plan_link_poses(HandModel& model) {
  const HandSceneModel& s = model.scene;
  std::map<std::string, std::size_t> slots{{s.root_link, 0}};
  model.link_steps.clear();
  const auto slot = [&](const std::string& link) {
    // A new link takes the current map size as its slot, and a known link keeps the one it has.
    // Slots therefore stay dense from 0, which lets link_poses be a plain vector.
    return slots.try_emplace(link, slots.size()).first->second;
  };
  // These pointers refer into scene.joints, which must not grow while the plan is being made.
  std::vector<const UrdfJoint*> pending;
  for (const auto& j : s.joints) pending.push_back(&j);
  // Sweeps the unplaced joints until a sweep places none, so file order does not matter and a
  // cycle cannot loop forever. With root A and the joints B-C, A-B in that order, the first sweep
  // skips B-C and places A-B; the second places B-C.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    for (auto it = pending.begin(); it != pending.end();) {
      const UrdfJoint& j = **it;
      const auto parent = slots.find(j.parent);
      std::optional<LinkStep> step;
      if (parent != slots.end()) {
        if (j.type == UrdfJoint::Type::Fixed) {
          step = LinkStep{parent->second, 0, j.origin, std::nullopt, 0};
        } else if (j.type == UrdfJoint::Type::Revolute || j.type == UrdfJoint::Type::Continuous) {
          const auto index = s.joint_table.find(j.name);
          const auto axis = normalized_axis(j.axis);
          // A moving joint without a table entry or a usable axis gets no step. It stays pending
          // and is named in the error below.
          if (index != s.joint_table.end() && axis) {
            step = LinkStep{parent->second, 0, j.origin, axis,
                            static_cast<std::size_t>(index->second)};
          }
        }
      }
      if (step) {
        // The child gets its slot only once its joint is placed, so a link found in `slots` is
        // known to have a pose step, or to be the root.
        step->child = slot(j.child);
        model.link_steps.push_back(*step);
        it = pending.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
  }
  if (!pending.empty()) {
    std::string names;
    for (const UrdfJoint* j : pending) names += (names.empty() ? "" : ", ") + j->name;
    return fail("failed to resolve hand URDF joints: " + names);
  }
  for (int f = 0; f < 5; ++f) {
    // A tip frame is found only if the chain from the root reaches it; a link merely declared in
    // the URDF does not count.
    const auto it = slots.find(tip_sensor_frame_name(s.side, f));
    if (it == slots.end()) {
      return fail(
          fmt::format("embedded hand URDF is missing {} tip sensor frame", hand_finger_name(f)));
    }
    model.tip_links[static_cast<std::size_t>(f)] = it->second;
  }
  // Slot 0 stays at identity, which makes every other pose relative to the root. Running the steps
  // right away gives the tips valid poses before the first frame arrives.
  model.link_poses.assign(slots.size(), mat4_identity());
  update_link_poses(model);
  return {};
}

}  // namespace

Result<HandModel, std::string> build_hand_model(const sdk::ValidatedModelAsset& description,
                                                const ModelAssetMap& assets, int side,
                                                std::uint64_t budget) {
  // Covers every loaded mesh, even one that no visual uses, and runs before parsing, so an
  // unreadable mesh is reported ahead of a malformed URDF.
  for (const auto& [path, bytes] : assets) {
    if (auto b = stl_mesh_bounds(*bytes, path); !b) return fail(std::move(b.error()));
  }
  auto robot = korvel::urdf::parse_urdf(description.urdf_text);
  if (!robot) return fail("failed to parse hand URDF: " + robot.error());
  HandModel model;
  HandSceneModel& s = model.scene;
  s.side = side != 0 ? 1 : 0;
  std::set<std::string> table;
  for (int i = 0; i < 20; ++i) {
    const std::string name = hand_joint_name(side, i);
    table.insert(name);
    s.joint_table[name] = i;
  }
  if (table.size() != 20) return fail(std::string("hand model joint table contains duplicates"));
  // This loop requires each table joint to be in the URDF. The next one checks the other
  // direction, that the URDF has no moving joint outside the table, which would never receive a
  // position.
  for (int i = 0; i < 20; ++i) {
    const std::string name = hand_joint_name(side, i);
    const korvel::urdf::Joint* j = robot->find_joint(name);
    if (j == nullptr) return fail(fmt::format("embedded hand URDF is missing joint {}", name));
    if (!actuated(*j)) return fail(fmt::format("embedded hand joint {} is not revolute", name));
  }
  std::string unmapped;
  for (const auto& j : robot->joints) {
    if (actuated(j) && !table.contains(j.name)) unmapped += (unmapped.empty() ? "" : ", ") + j.name;
  }
  if (!unmapped.empty())
    return fail("embedded hand URDF has unmapped actuated joints: " + unmapped);
  // The first link in file order that is no joint's child becomes the root. Another parentless
  // link is tolerated unless a joint hangs from it, which then fails in plan_link_poses.
  for (const auto& link : robot->links) {
    if (!robot->parent_joint(link.name)) {
      s.root_link = link.name;
      break;
    }
  }
  if (s.root_link.empty()) return fail(std::string("embedded hand URDF has no root link"));
  // Counts across all links, so entity paths stay unique within the model and follow the URDF's
  // order.
  std::size_t running = 0;
  for (const auto& link : robot->links) {
    for (const auto& visual : link.visuals) {
      if (visual.geometry.kind != korvel::urdf::GeometryKind::Mesh) {
        return fail(
            fmt::format("embedded hand link {} uses unsupported non-mesh geometry", link.name));
      }
      const auto ref = description.mesh_references.find(visual.geometry.filename);
      if (ref == description.mesh_references.end()) {
        return fail(fmt::format("resolved URDF {} has no mesh reference {}", description.urdf_path,
                                visual.geometry.filename));
      }
      const auto bytes = assets.find(ref->second);
      if (bytes == assets.end())
        return fail(fmt::format("resolved URDF references missing mesh {}", ref->second));
      Mat4 scale = mat4_identity();
      for (int axis = 0; axis < 3; ++axis) {
        scale[static_cast<std::size_t>(axis)][static_cast<std::size_t>(axis)] =
            static_cast<float>(visual.geometry.scale[static_cast<std::size_t>(axis)]);
      }
      // Scale is the right-hand factor, so it acts on the mesh before the visual's origin places
      // it and leaves the origin's translation unscaled.
      s.visuals.push_back({fmt::format("viz/hand/model/visual_{:02}", running++), link.name,
                           *bytes->second, mat4_mul(urdf_origin_to_mat4(visual.origin), scale)});
    }
  }
  if (s.visuals.empty()) return fail(std::string("embedded hand URDF contains no visual meshes"));
  for (const auto& j : robot->joints) {
    UrdfJoint sj;
    sj.name = j.name;
    sj.type = scene_joint_type(j);
    sj.parent = j.parent;
    sj.child = j.child;
    sj.origin = urdf_origin_to_mat4(j.origin);
    sj.axis = {static_cast<float>(j.axis[0]), static_cast<float>(j.axis[1]),
               static_cast<float>(j.axis[2])};
    s.joints.push_back(std::move(sj));
  }
  // The plan computes the first poses from these positions, so they have to be set before it runs.
  s.positions.fill(0);
  if (auto r = plan_link_poses(model); !r) return fail(std::move(r.error()));
  std::uint64_t total = 0;
  for (const auto& v : s.visuals) {
    // The sum sticks at the maximum rather than wrapping round to a small total. A mesh used by
    // two visuals counts twice.
    total = total > std::numeric_limits<std::uint64_t>::max() - v.stl.size()
                ? std::numeric_limits<std::uint64_t>::max()
                : total + v.stl.size();
  }
  if (total >= budget) {
    return fail(fmt::format(
        "hand model visual assets need {} bytes, exceeding the visualization history budget",
        total));
  }
  return model;
}

std::optional<int> joint_index_of_nid(unsigned nid) {
  // Every fifth id has no table joint, and 0 must be excluded before the unsigned subtraction
  // below. Id 7 gives finger 1, joint 1 and index 5; id 24 gives finger 4, joint 3 and index 19.
  if (nid < 1 || nid > 25 || nid % 5 == 0) return std::nullopt;
  const unsigned finger = (nid - 1) / 5;
  const unsigned joint = (nid - 1) % 5;
  return static_cast<int>(finger * 4 + joint);
}

Result<AppliedJointFrame, std::string> apply_joint_frame(HandModel& model,
                                                         const core::JointStateFrame& frame) {
  if (frame.num_joints != frame.joints.size()) {
    return fail(fmt::format("joint frame declares {} entries but carries {}", frame.num_joints,
                            frame.joints.size()));
  }
  // Changes go into a copy that is stored only after every entry has passed, so an error at the
  // last entry leaves the model as it was. Starting from the current positions means absent joints
  // keep theirs.
  auto positions = model.scene.positions;
  std::array<bool, 20> seen{};
  unsigned distinct = 0;
  for (const auto& e : frame.joints) {
    const auto index = joint_index_of_nid(e.nid);
    if (!index) return fail(fmt::format("joint frame contains invalid joint nid {}", e.nid));
    if (seen[static_cast<std::size_t>(*index)])
      return fail(fmt::format("joint frame repeats nid {}", e.nid));
    if (!std::isfinite(e.position))
      return fail(fmt::format("joint nid {} has non-finite position", e.nid));
    seen[static_cast<std::size_t>(*index)] = true;
    ++distinct;
    positions[static_cast<std::size_t>(*index)] = e.position;
  }
  model.scene.positions = positions;
  update_link_poses(model);
  // An empty frame that declares 0 entries is accepted: it moves nothing and reports 20 absent
  // joints.
  return AppliedJointFrame{frame.header.timestamp_us, 20 - distinct};
}

}  // namespace ovix::cli::viz

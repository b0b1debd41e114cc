#pragma once
// The viewer's model of the second-generation hand: the URDF with its visual meshes, the table
// of its 20 joints, the link poses at the current joint positions, and the checks of joint
// frames that move it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/viz/scene/hand_scene.hpp"
#include "core/schema/types/joint_state.hpp"
#include "korvel/urdf/reader.hpp"
#include "sdk/storage/model_assets.hpp"

namespace ovix::cli::viz {

/// "thumb", "index", "middle", "ring", "pinky".
std::string_view hand_finger_name(int finger);
/// The table's joint `index` (finger x 4 + joint) with the side's prefix ("l" for side 0, else
/// "r"): "r_thumb_cmc_flex", ..., "r_pinky_dip".
std::string hand_joint_name(int side, int index);
/// "r_thumb_tip_sensor_frame", "r_index_finger_tip_sensor_frame", ... ("l_" for side 0).
std::string tip_sensor_frame_name(int side, int finger);

/// A URDF origin (xyz, then R = Rz(yaw) Ry(pitch) Rx(roll)) as a 4x4.
Mat4 urdf_origin_to_mat4(const korvel::urdf::Origin& origin);

/// Repository path of a file -> its bytes.
using ModelAssetMap = std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>;

/// The bytes a model's assets may use of the history budget: the budget less 1 MiB, 0 below.
std::uint64_t model_asset_budget(std::uint64_t history_budget);

/// One joint of the model's chain, in an order where a link's pose is known before the joints
/// that hang from it: the child's pose from the parent's (indices into `HandModel::link_poses`).
struct LinkStep {
  std::size_t parent = 0;
  std::size_t child = 0;
  Mat4 origin{};
  std::optional<Vec3> axis;  ///< unit length; none for a fixed joint
  std::size_t position = 0;  ///< the joint's index in the table (a moving joint)
};

struct HandModel {
  HandSceneModel scene;  ///< what the scene reads; positions and tip poses kept current here
  std::vector<Mat4> link_poses;  ///< one per link (the root link first), relative to the root
  std::vector<LinkStep> link_steps;
  std::array<std::size_t, 5> tip_links{};  ///< the fingertips' sensor frames in `link_poses`
};

/// Builds the model of `description` over `assets` for `side` (0 left, else right), with the
/// checks in their order; the visual bytes must stay below `budget`.
Result<HandModel, std::string> build_hand_model(const sdk::ValidatedModelAsset& description,
                                                const ModelAssetMap& assets, int side,
                                                std::uint64_t budget);

/// A joint frame applied to the model: its time stamp and the table joints it did not carry.
struct AppliedJointFrame {
  std::uint64_t timestamp_us = 0;
  unsigned absent = 0;
};
/// Checks `frame` and moves the model's joints; a failure leaves the positions untouched.
Result<AppliedJointFrame, std::string> apply_joint_frame(HandModel& model,
                                                         const core::JointStateFrame& frame);

/// The table index of a joint node id (nid = finger x 5 + joint + 1), none for other ids.
std::optional<int> joint_index_of_nid(unsigned nid);

}  // namespace ovix::cli::viz

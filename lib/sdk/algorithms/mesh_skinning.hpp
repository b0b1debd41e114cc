#pragma once

// The glove's hand mesh and its linear blend skinning: `MeshData` (the compiled-in mesh of a
// side), `Retargeter` (the 21 skeleton keypoints posing the mesh's 25 bones) and `Skinner` (the
// posed bones moving every vertex). Frames: the mesh frame has the fingertips at negative y and
// the left thumb on +x; callers give and get positions in the hand skeleton's wrist frame.

#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovix::sdk::algorithms {

inline constexpr std::size_t kSkeletonKeypoints = 21;

/// The mesh of one side, built once from the compiled-in arrays and shared read-only.
struct MeshData {
  std::span<const float> positions;              ///< 3 per vertex, metres, mesh frame
  std::span<const std::uint16_t> joints;         ///< 4 bone indices per vertex
  std::span<const float> weights;                ///< 4 per vertex, summing to 1
  std::span<const float> inverse_bind_matrices;  ///< 16 per bone, column-major
  std::span<const std::uint16_t> indices;        ///< triangle list
  std::span<const std::int16_t> parents;         ///< per bone, -1 for a root
  std::span<const float> bind_translations;      ///< 3 per bone, relative to the parent
  std::span<const float> bind_rotations;  ///< 4 per bone (x, y, z, w), relative to the parent
  std::vector<std::string> bone_names;
  Eigen::Matrix4f mesh_bind_matrix = Eigen::Matrix4f::Identity();

  std::size_t vertex_count() const { return positions.size() / 3; }
  std::size_t bone_count() const { return bone_names.size(); }

  /// The side's mesh (right when `right`), built on first use.
  static const MeshData& get(bool right);
};

/// The bone each skeleton keypoint moves ("" for keypoint 1, the thumb's base, which moves none).
const std::array<std::string_view, kSkeletonKeypoints>& keypoint_bone_names();

/// One world matrix per bone from bind translations, rotations (x, y, z, w, normalised here) and
/// parents (each parent before its child).
std::vector<Eigen::Matrix4f> bind_world_matrices(std::span<const float> translations,
                                                 std::span<const float> rotations,
                                                 std::span<const std::int16_t> parents);

/// Poses the mesh's bones from the skeleton keypoints: bones with a keypoint move onto it, aimed
/// bones turn by the shortest arc from their bind direction to their posed one.
class Retargeter {
 public:
  Retargeter(std::span<const std::string> bone_names, std::span<const float> bind_translations,
             std::span<const float> bind_rotations, std::span<const std::int16_t> parents);

  /// `keypoints` in the mesh frame; `translations` and `rotations` (at least one per bone) are
  /// overwritten with the posed bones. Allocates nothing.
  void solve(std::span<const Eigen::Vector3f, kSkeletonKeypoints> keypoints,
             std::span<Eigen::Vector3f> translations,
             std::span<Eigen::Quaternionf> rotations) const;

  std::size_t bone_count() const { return bind_position_.size(); }

 private:
  std::array<std::int16_t, kSkeletonKeypoints> keypoint_bone_{};
  std::vector<std::int16_t> aim_;
  std::vector<std::int16_t> source_;
  std::vector<Eigen::Vector3f> bind_position_;
  std::vector<Eigen::Quaternionf> bind_rotation_;  ///< of the bind world matrices
  std::vector<Eigen::Quaternionf> bind_local_;     ///< the bind rotations, normalised
  std::size_t wrist_ = 0;
};

/// Skins the side's mesh to skeleton keypoints. Every buffer is sized at construction; `skin`
/// allocates nothing.
class Skinner {
 public:
  explicit Skinner(bool right);

  /// The 21 keypoints (wrist; thumb 1-4; index 5-8; middle 9-12; ring 13-16; pinky 17-20) in the
  /// skeleton's wrist frame → the deformed vertices in that frame, valid until the next call.
  std::span<const Eigen::Vector3f> skin(
      std::span<const Eigen::Vector3f, kSkeletonKeypoints> keypoints);

  std::size_t vertex_count() const { return rest_.size(); }

 private:
  bool right_;
  const MeshData& mesh_;
  Retargeter retargeter_;
  std::vector<Eigen::Matrix4f> inverse_bind_;
  Eigen::Matrix4f mesh_inverse_ = Eigen::Matrix4f::Identity();
  std::vector<Eigen::Vector3f> rest_;
  std::array<Eigen::Vector3f, kSkeletonKeypoints> converted_{};
  std::vector<Eigen::Vector3f> translations_;
  std::vector<Eigen::Quaternionf> rotations_;
  std::vector<Eigen::Matrix4f> skinning_;
  std::vector<Eigen::Vector3f> out_;
};

}  // namespace ovix::sdk::algorithms

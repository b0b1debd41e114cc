/*
 * Bends a built-in left or right hand mesh to follow a set of skeleton keypoints. The mesh arrays
 * are assembled once per hand, and a Skinner prepares its inverse matrices and rest vertices from
 * them at construction. For each pose, skin() turns the keypoints into the mesh's axes, lets the
 * Retargeter derive a position and rotation per bone, and combines these with the inverse bind
 * matrices. It then blends the rest vertices by their bone weights and turns the result back into
 * the caller's axes.
 */
#include "sdk/algorithms/mesh_skinning.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include "base/log/log.hpp"
#include "sdk/algorithms/hand_mesh_arrays.hpp"

namespace ovix::sdk::algorithms {
namespace {

constexpr std::string_view kSkinnerTarget = "ovix_sdk::algorithms::mesh_skinning::skinner";
constexpr std::string_view kRetargetTarget = "ovix_sdk::algorithms::mesh_skinning::retarget";

/// A broken invariant of the compiled-in mesh: logged, then the program stops.
[[noreturn]] void fatal(std::string_view target, const std::string& text) {
  OVIX_LOG_ERROR(target, "{}", text);
  std::abort();
}

// Empty lines are kept, so n newlines give n + 1 entries: "a\nb" gives two, and a trailing newline
// adds an empty third. Bone names depend on this, because a name's position is its bone index.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Joints, weights and parents are shared by both hands, while positions, indices and bind poses
// differ. Vertex v and bone j must therefore mean the same thing in the left and right arrays.
MeshData build(bool right) {
  namespace a = mesh_arrays;
  MeshData m;
  m.positions = right ? std::span<const float>(a::kRightPositions)
                      : std::span<const float>(a::kLeftPositions);
  m.joints = a::kJoints;
  m.weights = a::kWeights;
  m.inverse_bind_matrices = right ? std::span<const float>(a::kRightInverseBind)
                                  : std::span<const float>(a::kLeftInverseBind);
  m.indices = right ? std::span<const std::uint16_t>(a::kRightIndices)
                    : std::span<const std::uint16_t>(a::kLeftIndices);
  m.parents = a::kParents;
  m.bind_translations = right ? std::span<const float>(a::kRightBindTranslations)
                              : std::span<const float>(a::kLeftBindTranslations);
  m.bind_rotations = right ? std::span<const float>(a::kRightBindRotations)
                           : std::span<const float>(a::kLeftBindRotations);
  // The arrays' counts are fixed by their declarations; the names are text.
  m.bone_names = split_lines(a::kBoneNames);
  // A missing or extra name would shift the names against the parents and bind arrays, so the
  // program stops here instead of bending the wrong bones.
  if (m.bone_names.size() != a::kBones) {
    fatal(kSkinnerTarget, fmt::format("bone_names count mismatch: expected {}, got {}", a::kBones,
                                      m.bone_names.size()));
  }
  // Eigen maps the 16 floats column by column, its default order.
  m.mesh_bind_matrix = Eigen::Map<const Eigen::Matrix4f>(a::kMeshBindMatrix);
  return m;
}

// The array stores x, y, z, w, while Eigen's constructor takes w first. For bone 2 the floats are
// 8 to 11, with w at 11. Conversion to a matrix assumes unit length, hence the normalizing.
Eigen::Quaternionf quaternion(std::span<const float> xyzw, std::size_t i) {
  return Eigen::Quaternionf(xyzw[4 * i + 3], xyzw[4 * i], xyzw[4 * i + 1], xyzw[4 * i + 2])
      .normalized();
}

/// Keypoint k's bone name ("" for none).
constexpr std::array<std::string_view, kSkeletonKeypoints> kKeypointBones{
    "wrist",
    "",
    "thumb-phalanx-proximal",
    "thumb-phalanx-distal",
    "thumb-tip",
    "index-finger-phalanx-proximal",
    "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal",
    "index-finger-tip",
    "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal",
    "middle-finger-tip",
    "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal",
    "ring-finger-tip",
    "pinky-finger-phalanx-proximal",
    "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal",
    "pinky-finger-tip",
};

// The meaning depends on the table: in aim_pairs() the bone `from` is turned to point at `to`; in
// kRotationSources `from` copies the rotation of `to`.
struct BonePair {
  std::string from;
  std::string to;
};

/// Each finger's chain metacarpal → proximal → (intermediate →) distal → tip, thumb first.
std::vector<BonePair> aim_pairs() {
  // The thumb has no intermediate bone, so it gives three pairs where the other fingers give four,
  // 19 in all.
  std::vector<BonePair> out{{"thumb-metacarpal", "thumb-phalanx-proximal"},
                            {"thumb-phalanx-proximal", "thumb-phalanx-distal"},
                            {"thumb-phalanx-distal", "thumb-tip"}};
  for (const char* finger : {"index-finger-", "middle-finger-", "ring-finger-", "pinky-finger-"}) {
    const std::string f(finger);
    const std::array<std::string, 5> chain{f + "metacarpal", f + "phalanx-proximal",
                                           f + "phalanx-intermediate", f + "phalanx-distal",
                                           f + "tip"};
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) out.push_back({chain[i], chain[i + 1]});
  }
  return out;
}

// A fingertip has no further bone to point at, so it takes the rotation of the distal bone before
// it.
const std::vector<BonePair> kRotationSources{{"thumb-tip", "thumb-phalanx-distal"},
                                             {"index-finger-tip", "index-finger-phalanx-distal"},
                                             {"middle-finger-tip", "middle-finger-phalanx-distal"},
                                             {"ring-finger-tip", "ring-finger-phalanx-distal"},
                                             {"pinky-finger-tip", "pinky-finger-phalanx-distal"}};

/// The shortest rotation taking unit `from` onto unit `to`.
Eigen::Quaternionf shortest_arc(const Eigen::Vector3f& from, const Eigen::Vector3f& to) {
  // The cross product vanishes for opposite vectors as well as for parallel ones, and both give
  // the identity; solve() screens out near-opposite directions before calling. For x onto y the
  // axis is z and the angle 90 degrees, giving w = z = 0.707.
  const Eigen::Vector3f axis = from.cross(to);
  const float c = from.dot(to);
  if (axis.norm() <= 1.1920929e-7f || c >= 1.0f) return Eigen::Quaternionf::Identity();
  const float angle = std::acos(c);
  const Eigen::Vector3f u = axis.normalized() * std::sin(angle / 2);
  return Eigen::Quaternionf(std::cos(angle / 2), u.x(), u.y(), u.z());
}

}  // namespace

const std::array<std::string_view, kSkeletonKeypoints>& keypoint_bone_names() {
  return kKeypointBones;
}

// The first call builds both hands, whichever is asked for. Initialization of the statics is
// thread-safe, and the references stay valid until the program ends.
const MeshData& MeshData::get(bool right) {
  static const MeshData left_mesh = build(false);
  static const MeshData right_mesh = build(true);
  return right ? right_mesh : left_mesh;
}

// Chains each bone's local transform onto its parent's finished world matrix in one pass, so
// parents must be listed before their children. With parents -1, 0, 1, bone 2 becomes local0 *
// local1 * local2. A parent that is negative or not below j makes the bone a root.
std::vector<Eigen::Matrix4f> bind_world_matrices(std::span<const float> translations,
                                                 std::span<const float> rotations,
                                                 std::span<const std::int16_t> parents) {
  std::vector<Eigen::Matrix4f> world(parents.size(), Eigen::Matrix4f::Identity());
  for (std::size_t j = 0; j < parents.size(); ++j) {
    Eigen::Matrix4f local = Eigen::Matrix4f::Identity();
    local.topLeftCorner<3, 3>() = quaternion(rotations, j).toRotationMatrix();
    local.topRightCorner<3, 1>() =
        Eigen::Vector3f(translations[3 * j], translations[3 * j + 1], translations[3 * j + 2]);
    const std::int16_t parent = parents[j];
    world[j] = parent >= 0 && std::size_t(parent) < j
                   ? Eigen::Matrix4f(world[std::size_t(parent)] * local)
                   : local;
  }
  return world;
}

// Resolves names to indices once, so that solve() works on integers, with -1 meaning none. Names
// absent from the bone list are tolerated and their links stay unset, except for the wrist, which
// is required.
Retargeter::Retargeter(std::span<const std::string> bone_names,
                       std::span<const float> bind_translations,
                       std::span<const float> bind_rotations, std::span<const std::int16_t> parents)
    : aim_(bone_names.size(), -1), source_(bone_names.size(), -1) {
  // The transparent comparator lets find() look up a string_view without building a string.
  std::map<std::string, std::int16_t, std::less<>> index;
  for (std::size_t i = 0; i < bone_names.size(); ++i) {
    auto [at, inserted] = index.emplace(bone_names[i], static_cast<std::int16_t>(i));
    // With two bones of one name the lookup could not tell which to drive.
    if (!inserted) {
      fatal(kRetargetTarget, fmt::format("duplicate bone name {} at indices {} and {}",
                                         bone_names[i], at->second, i));
    }
  }
  auto find = [&](std::string_view name) -> std::int16_t {
    auto it = index.find(name);
    return it == index.end() ? std::int16_t{-1} : it->second;
  };
  for (std::size_t k = 0; k < kSkeletonKeypoints; ++k) keypoint_bone_[k] = find(kKeypointBones[k]);
  for (const auto& pair : aim_pairs()) {
    const std::int16_t from = find(pair.from), to = find(pair.to);
    if (from >= 0 && to >= 0) aim_[std::size_t(from)] = to;
  }
  for (const auto& pair : kRotationSources) {
    const std::int16_t from = find(pair.from), to = find(pair.to);
    if (from >= 0 && to >= 0) source_[std::size_t(from)] = to;
  }
  for (const auto& m : bind_world_matrices(bind_translations, bind_rotations, parents)) {
    bind_position_.push_back(m.topRightCorner<3, 1>());
    bind_rotation_.push_back(
        Eigen::Quaternionf(Eigen::Matrix3f(m.topLeftCorner<3, 3>())).normalized());
  }
  for (std::size_t j = 0; j < bone_names.size(); ++j)
    bind_local_.push_back(quaternion(bind_rotations, j));
  const std::int16_t wrist = find("wrist");
  if (wrist < 0) fatal(kRetargetTarget, "wrist bone not found");
  wrist_ = std::size_t(wrist);
}

// The output spans must hold at least one entry per bone. Nothing in the object changes; a bone
// that cannot be aimed keeps its bind rotation.
void Retargeter::solve(std::span<const Eigen::Vector3f, kSkeletonKeypoints> keypoints,
                       std::span<Eigen::Vector3f> translations,
                       std::span<Eigen::Quaternionf> rotations) const {
  const std::size_t n = bind_position_.size();
  // Starting from the bind pose stops values of an earlier call from lingering. Bones without a
  // keypoint, such as the metacarpals, keep these positions.
  for (std::size_t b = 0; b < n; ++b) {
    translations[b] = bind_position_[b];
    rotations[b] = bind_rotation_[b];
  }
  // All positions must be set before the next loop, which reads the position of a target bone that
  // may come later in the list.
  for (std::size_t k = 0; k < kSkeletonKeypoints; ++k) {
    if (keypoint_bone_[k] >= 0) translations[std::size_t(keypoint_bone_[k])] = keypoints[k];
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The wrist follows its keypoint in position but keeps its bind rotation.
    if (i == wrist_) continue;
    if (aim_[i] < 0) {
      // Copies what this pass has already computed, which requires the source bone to come earlier
      // in the list than the tip.
      if (source_[i] >= 0) rotations[i] = rotations[std::size_t(source_[i])];
      continue;
    }
    const std::size_t c = std::size_t(aim_[i]);
    Eigen::Vector3f d0 = bind_position_[c] - bind_position_[i];
    Eigen::Vector3f d1 = translations[c] - translations[i];
    // Coinciding points give no direction to normalize. The negated comparison also catches NaN
    // keypoints, leaving the bind rotation in place.
    if (!(d0.norm() > 1e-6f) || !(d1.norm() > 1e-6f)) continue;
    d0.normalize();
    d1.normalize();
    // Beyond about 172 degrees the turning axis is ill-defined and could jump between frames.
    if (d0.dot(d1) < -0.99f) continue;
    rotations[i] = shortest_arc(d0, d1) * bind_local_[i];
  }
}

// The retargeter and the buffer sizes are taken from mesh_, so mesh_ has to be declared before
// them in the class: members initialize in declaration order.
Skinner::Skinner(bool right)
    : right_(right),
      mesh_(MeshData::get(right)),
      retargeter_(mesh_.bone_names, mesh_.bind_translations, mesh_.bind_rotations, mesh_.parents),
      translations_(mesh_.bone_count(), Eigen::Vector3f::Zero()),
      rotations_(mesh_.bone_count(), Eigen::Quaternionf::Identity()),
      skinning_(mesh_.bone_count(), Eigen::Matrix4f::Identity()) {
  for (std::size_t b = 0; b < mesh_.bone_count(); ++b) {
    // Each bone owns 16 floats, stored by column; bone 2 starts at float 32.
    inverse_bind_.push_back(
        Eigen::Map<const Eigen::Matrix4f>(mesh_.inverse_bind_matrices.data() + 16 * b));
  }
  bool invertible = false;
  mesh_.mesh_bind_matrix.computeInverseWithCheck(mesh_inverse_, invertible);
  // A singular matrix would otherwise spread infinities or NaN to all vertices through the
  // skinning product.
  if (!invertible || !mesh_inverse_.allFinite()) {
    OVIX_LOG_WARN(kSkinnerTarget, "mesh_bind_matrix is singular, using identity inverse");
    mesh_inverse_ = Eigen::Matrix4f::Identity();
  }
  for (std::size_t v = 0; v < mesh_.vertex_count(); ++v) {
    rest_.emplace_back(mesh_.positions[3 * v], mesh_.positions[3 * v + 1],
                       mesh_.positions[3 * v + 2]);
  }
  out_.assign(rest_.size(), Eigen::Vector3f::Zero());
  converted_.fill(Eigen::Vector3f::Zero());
}

// The returned span views a member buffer: the next call overwrites it, and it must not outlive
// the Skinner. One instance should not be used from two threads at once, as the working buffers
// are shared between calls.
std::span<const Eigen::Vector3f> Skinner::skin(
    std::span<const Eigen::Vector3f, kSkeletonKeypoints> keypoints) {
  for (std::size_t k = 0; k < kSkeletonKeypoints; ++k) {
    const Eigen::Vector3f& p = keypoints[k];
    // Both mappings are pure axis turns without mirroring. The point (1, 2, 3) becomes (-1, 3, 2)
    // for the right hand and (1, 3, -2) for the left.
    converted_[k] =
        right_ ? Eigen::Vector3f(-p.x(), p.z(), p.y()) : Eigen::Vector3f(p.x(), p.z(), -p.y());
  }
  retargeter_.solve(converted_, translations_, rotations_);
  for (std::size_t b = 0; b < skinning_.size(); ++b) {
    Eigen::Matrix4f world = Eigen::Matrix4f::Identity();
    world.topLeftCorner<3, 3>() = rotations_[b].normalized().toRotationMatrix();
    world.topRightCorner<3, 1>() = translations_[b];
    // Applied from right to left: the rest vertex goes into the bone's bind frame, then to the
    // posed bone, then through the inverse mesh bind matrix.
    skinning_[b] = mesh_inverse_ * world * inverse_bind_[b];
  }
  for (std::size_t v = 0; v < rest_.size(); ++v) {
    const Eigen::Vector4f p(rest_[v].x(), rest_[v].y(), rest_[v].z(), 1.0f);
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (std::size_t k = 0; k < 4; ++k) {
      // Four bone slots per vertex, with weight 0 marking an unused one. The sum is not divided by
      // the total weight, so a vertex's weights must add up to 1, as 0.75 and 0.25 do, or it
      // shrinks or swells.
      const float w = mesh_.weights[4 * v + k];
      if (w == 0.0f) continue;
      sum += w * (skinning_[mesh_.joints[4 * v + k]] * p).head<3>();
    }
    // Exact inverse of the keypoint mapping above: (-1, 3, 2) on the right and (1, 3, -2) on the
    // left both return to (1, 2, 3). The two must be changed together.
    out_[v] = right_ ? Eigen::Vector3f(-sum.x(), sum.z(), sum.y())
                     : Eigen::Vector3f(sum.x(), -sum.z(), sum.y());
  }
  return out_;
}

}  // namespace ovix::sdk::algorithms

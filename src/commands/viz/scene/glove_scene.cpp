/*
 * Draws a glove's live data in the viewer: frame transforms, EMF poses, hand skeletons and tactile
 * readings. log_update sends an update to the log method for its type, which sets the device time,
 * finds the entity path and hands the stream a deferred row holding a copy of the message and a
 * shape. The *_components functions turn such a copy into components, both to make a shape and
 * later when a row is computed. Static items such as meshes and fixed transforms are logged at
 * once. start_glove_scene starts the viewer with the layout and logs the world before any update.
 */
#include "commands/viz/scene/glove_scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "commands/viz/scene/colours.hpp"
#include "commands/viz/scene/deferred_row.hpp"
#include "sdk/storage/model_assets.hpp"
#include "viz/archetypes.hpp"
#include "viz/layout.hpp"

namespace ovix::cli::viz {

namespace v = ovix::viz;

namespace {

// A half turn about z, in (x, y, z, w) order. It turns the right transmitter's mesh;
// receiver_rotation applies the same turn to the right receivers.
constexpr Quat kRightFlip{0, 0, 1, 0};
constexpr v::Rgba kTransmitterAlbedo{209, 120, 120, 179};
constexpr v::Rgba kReceiverAlbedo{255, 255, 255, 179};

// Puts the outer step in front of the cause, so nested calls read from the general to the
// particular, as "outer: inner: cause".
VizError with_context(std::string context, const VizError& cause) {
  return VizError{context + ": " + cause.message};
}

Vec3 to_vec3(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }
Quat to_quat(const core::Quaternion<float>& q) { return {q.x, q.y, q.z, q.w}; }

// Kept beside the drawn components in the rows made from messages. The frame id is written as text
// here, which is why the cached shapes below are tied to a frame id. The two counters are exact as
// doubles up to 2^53.
v::AnyValues frame_values(const core::FrameHeader& h) {
  return v::AnyValues{{{"frame_sequence", static_cast<double>(h.seq), ""},
                       {"timestamp_us", static_cast<double>(h.timestamp_us), ""},
                       {"frame_id", std::nullopt, h.frame_id}}};
}

// The caller passes rows * columns values, one row after another; the count is not checked here.
v::Tensor frame_tensor(std::uint32_t rows, std::uint32_t columns, std::string row_name,
                       std::string column_name, std::vector<float> values) {
  return v::Tensor{
      {rows, columns}, {std::move(row_name), std::move(column_name)}, std::move(values)};
}

// The skeleton's joints (with labels), bones, tensor and frame values.
std::vector<v::Component> skeleton_components(const core::HandSkeleton& skeleton) {
  const auto& joints = skeleton.joints;
  std::vector<float> values;
  v::Points3D points;
  points.show_labels = false;
  for (const auto& j : joints) {
    // Eight values per joint, in the order spelled out by the tensor's column name below. The two
    // must change together.
    values.insert(values.end(),
                  {j.pose.position[0], j.pose.position[1], j.pose.position[2], j.pose.orientation.x,
                   j.pose.orientation.y, j.pose.orientation.z, j.pose.orientation.w, j.confidence});
    points.positions.push_back(to_vec3(j.pose.position));
    points.colors.push_back(confidence_colour(j.confidence, 255));
    points.labels.push_back(j.name);
    points.radii.push_back(0.005f);
  }
  v::LineStrips3D strips;
  for (const auto& [a, b] : kSkeletonBones) {
    // Bones that name a joint the skeleton does not have are skipped.
    if (static_cast<std::size_t>(std::max(a, b)) >= joints.size()) continue;
    const float ca = joints[a].confidence;
    const float cb = joints[b].confidence;
    // A bone takes the lower confidence of its two joints. If one is NaN the other decides: (NaN,
    // 0.7) gives 0.7. If both are NaN the result is NaN, which confidence_colour draws black.
    const float c = std::isnan(cb) ? ca : std::isnan(ca) ? cb : std::min(ca, cb);
    strips.strips.push_back({to_vec3(joints[a].pose.position), to_vec3(joints[b].pose.position)});
    strips.colors.push_back(confidence_colour(c, 255));
    strips.radii.push_back(0.001f);
  }
  const v::Tensor tensor = frame_tensor(static_cast<std::uint32_t>(joints.size()), 8, "joint",
                                        "x_y_z_qx_qy_qz_qw_confidence", std::move(values));
  return v::components_of(points, strips, tensor, frame_values(skeleton.header));
}

// A tactile point is drawn while its pressure, clamped to [0, 1], is above 0.03.
bool pressed(const TactilePoint& p) { return std::clamp(p.pressure, 0.0f, 1.0f) > 0.03f; }

// The tactile point cloud's pressed points, the tensor of all its points and the frame values.
std::vector<v::Component> tactile_points_components(const TactilePointsUpdate& update) {
  std::vector<float> values;
  values.reserve(update.points.size() * 4);
  v::Points3D points;
  points.show_labels = false;
  points.sphere_shading = true;
  for (const auto& p : update.points) {
    // The tensor keeps the points that are not pressed too, so its row count is the size of the
    // cloud while the drawn lists hold only the pressed points. The shape of a row therefore
    // depends on both counts.
    values.insert(values.end(), {p.x, p.y, p.z, p.pressure});
    if (pressed(p)) {
      points.positions.push_back({p.x, p.y, p.z});
      points.colors.push_back(tactile_colour(p.pressure));
      points.radii.push_back(-3.0f);  // 3 screen pixels
    }
  }
  const v::Tensor tensor = frame_tensor(static_cast<std::uint32_t>(update.points.size()), 4,
                                        "point", "x_y_z_pressure", std::move(values));
  return v::components_of(points, tensor, frame_values(update.header));
}

// The tactile matrix's image, tensor and frame values.
std::vector<v::Component> tactile_matrix_components(const core::TactileFrame& frame) {
  // The tensor is sized rows by columns, the image below columns by rows. Both go through the
  // values in the same order.
  const v::Tensor tensor = frame_tensor(24, 31, "row", "column", frame.data);
  v::Image image{31, 24, {}, true};
  image.rgba.reserve(frame.data.size() * 4);
  for (float value : frame.data) {
    const auto px = tactile_matrix_pixel(value);
    image.rgba.insert(image.rgba.end(), px.begin(), px.end());
  }
  return v::components_of(image, tensor, frame_values(frame.header));
}

// One EMF update with what draws its receivers: the side and the receiver box.
struct EmfInputs {
  // Held by value, since a row may be computed after log_emf has returned and gets nothing but
  // this struct.
  core::EmfPoseArray poses;
  EmfSide side = EmfSide::Left;
  Vec3 half;
  Vec3 offset;
};

// A receiver's rotation as drawn: the right side's receivers turned by the half turn about y.
Quat receiver_rotation(const core::EmfPose& p, EmfSide side) {
  const Quat q = to_quat(p.pose.orientation);
  // With the flip on the right, the turn is about the receiver's own z axis and the pose is
  // applied after it. The swapped components are that product written out: an identity pose (0, 0,
  // 0, 1) becomes (0, 0, 1, 0).
  return side == EmfSide::Right ? Quat{q[1], -q[0], q[3], -q[2]} : q;  // q * (0, 0, 1, 0)
}

// The receivers placed as instances of the receiver mesh.
std::vector<v::Component> emf_receiver_components(const EmfInputs& in) {
  v::InstancePoses3D instances;
  for (const auto& p : in.poses.poses) {
    instances.translations.push_back(to_vec3(p.pose.position));
    instances.rotations.push_back(receiver_rotation(p, in.side));
  }
  return v::components_of(instances);
}

// The receivers' boxes coloured by their confidence, the tensor of their poses and the frame
// values.
std::vector<v::Component> emf_bounds_components(const EmfInputs& in) {
  const std::size_t n = in.poses.poses.size();
  std::vector<float> values;
  values.reserve(n * 8);
  v::Boxes3D boxes;
  boxes.fill_mode = v::FillMode::MajorWireframe;
  boxes.show_labels = false;
  for (const auto& p : in.poses.poses) {
    // The tensor records the pose as received, without the right side's flip; only the drawn box
    // uses the turned rotation.
    values.insert(values.end(),
                  {p.pose.position[0], p.pose.position[1], p.pose.position[2], p.pose.orientation.x,
                   p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w, p.confidence});
    const Quat q = receiver_rotation(p, in.side);
    const Vec3 position = to_vec3(p.pose.position);
    // The offset is given in the receiver's own axes, so it is turned by the drawn rotation before
    // it is added. For a right receiver with an identity pose, an offset of (1, 2, 3) becomes (-1,
    // -2, 3).
    const Vec3 turned = rotate(q, in.offset);
    boxes.centers.push_back(
        {position[0] + turned[0], position[1] + turned[1], position[2] + turned[2]});
    boxes.half_sizes.push_back(in.half);
    boxes.rotations.push_back(q);
    boxes.colors.push_back(receiver_confidence_colour(p.confidence));
    boxes.radii.push_back(-0.5f);  // a line 1 screen pixel wide
  }
  const v::Tensor tensor = frame_tensor(static_cast<std::uint32_t>(n), 8, "receiver",
                                        "x_y_z_qx_qy_qz_qw_confidence", std::move(values));
  return v::components_of(boxes, tensor, frame_values(in.poses.header));
}

// A frame's place in its parent.
struct TransformInputs {
  Vec3 translation;
  Quat rotation;
};

// Used directly for static transforms and as the compute function of deferred ones, so both kinds
// have the same components.
std::vector<v::Component> transform_components(const TransformInputs& in) {
  return v::Transform3D{in.translation, in.rotation}.components();
}

// These must stay equal to the transmitter paths in glove_frame_path and glove_transform_path: the
// EMF entities are placed below the entity that carries the transmitter's transform.
std::string_view side_base(EmfSide side) {
  return side == EmfSide::Left ? "world/waist/l_wrist/l_hand_emf_tx"
                               : "world/waist/r_wrist/r_hand_emf_tx";
}

}  // namespace

// Looks the id up in a fixed list, so an unknown frame is an error and not a new entity. "l_wrist"
// with "hand/skeleton" gives "world/waist/l_wrist/hand/skeleton"; an empty suffix gives the
// frame's own path, with no trailing slash.
VizResult<std::string> glove_frame_path(std::string_view frame_id, std::string_view suffix) {
  static constexpr std::pair<std::string_view, std::string_view> kPaths[] = {
      {"waist", "world/waist"},
      {"l_wrist", "world/waist/l_wrist"},
      {"r_wrist", "world/waist/r_wrist"},
      {"l_hand_emf_tx", "world/waist/l_wrist/l_hand_emf_tx"},
      {"r_hand_emf_tx", "world/waist/r_wrist/r_hand_emf_tx"},
      {"l_palm_imu_link", "world/waist/l_wrist/l_palm_imu_link"},
      {"r_palm_imu_link", "world/waist/r_wrist/r_palm_imu_link"},
  };
  for (const auto& [id, path] : kPaths) {
    if (id == frame_id) {
      return suffix.empty() ? std::string(path) : fmt::format("{}/{}", path, suffix);
    }
  }
  return fail(VizError{fmt::format("unsupported Ovix Glove frame id '{}'", frame_id)});
}

// Parent and child must match together. A known child under another parent, such as "l_wrist" to
// "r_hand_emf_tx", is an error, and so is a reversed pair. The paths agree with those of
// glove_frame_path for the same child, so data logged for a frame lands under its transform.
VizResult<std::string> glove_transform_path(std::string_view parent, std::string_view child) {
  struct Pair {
    std::string_view parent, child, path;
  };
  static constexpr Pair kPairs[] = {
      {"world", "waist", "world/waist"},
      {"waist", "l_wrist", "world/waist/l_wrist"},
      {"waist", "r_wrist", "world/waist/r_wrist"},
      {"l_wrist", "l_hand_emf_tx", "world/waist/l_wrist/l_hand_emf_tx"},
      {"l_wrist", "l_palm_imu_link", "world/waist/l_wrist/l_palm_imu_link"},
      {"r_wrist", "r_hand_emf_tx", "world/waist/r_wrist/r_hand_emf_tx"},
      {"r_wrist", "r_palm_imu_link", "world/waist/r_wrist/r_palm_imu_link"},
  };
  for (const auto& p : kPairs) {
    if (p.parent == parent && p.child == child) return std::string(p.path);
  }
  return fail(
      VizError{fmt::format("unsupported Ovix Glove transform '{}' -> '{}'", parent, child)});
}

std::optional<EmfSide> emf_side(std::string_view frame_id) {
  if (frame_id == "l_hand_emf_tx") return EmfSide::Left;
  if (frame_id == "r_hand_emf_tx") return EmfSide::Right;
  return std::nullopt;
}

// Returns the transmitter's entity first and its mesh entity, a child of it, second; log_emf
// unpacks them in that order.
std::array<std::string, 2> emf_transmitter_paths(EmfSide side) {
  const std::string tx = fmt::format("{}/emf/tx", side_base(side));
  return {tx, tx + "/body"};
}

std::string emf_receiver_path(EmfSide side) { return fmt::format("{}/emf/rx", side_base(side)); }
std::string emf_bounds_path(EmfSide side) {
  return fmt::format("{}/emf/rx_bounds", side_base(side));
}

// log_emf reports an empty result as a missing mesh. It asks only when the scene was given no
// meshes of its own.
std::optional<std::span<const std::uint8_t>> embedded_emf_mesh(EmfMeshKind kind) {
  return sdk::embedded_model_asset(kind == EmfMeshKind::Transmitter
                                       ? "assets/viz/glove/mesh/base_link_TX.STL"
                                       : "assets/viz/glove/mesh/base_link_RX.STL");
}

std::int64_t device_time_ns(std::uint64_t timestamp_us) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Checked before multiplying, because the unsigned product would wrap to a small time. The
  // largest input converted exactly is 9,223,372,036,854,775 us; anything above gives the int64
  // maximum.
  if (timestamp_us > kMax / 1000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(timestamp_us * 1000);
}

GloveScene::GloveScene(v::RecordingStream& stream, std::optional<GloveEmfMeshes> meshes)
    : stream_(stream), meshes_(std::move(meshes)) {}

// The time is set on the stream and not passed with a row, so the log methods must call this
// before they log timed rows.
void GloveScene::set_device_time(std::uint64_t timestamp_us) {
  stream_.set_timestamp_nanos("device_time", device_time_ns(timestamp_us));
}

VizResult<> GloveScene::log_world() {
  if (auto r = stream_.log_static_archetypes("world", v::ViewCoordinates{"RFU"}); !r) {
    return fail(with_context("failed to log the Ovix world coordinate system", r.error()));
  }
  // This is also the path glove_transform_path gives for "world" to "waist". The offset lifts the
  // waist by 0.1 along z until such a transform is logged.
  if (auto r = stream_.log_static_archetypes("world/waist", v::Transform3D{{0, 0, 0.1f}}); !r) {
    return fail(with_context("failed to log the Studio waist offset", r.error()));
  }
  return {};
}

// The last branch takes whatever type is not named above it. A type added to GloveSceneUpdate
// needs its own branch, or it ends up at log_tactile_matrix.
VizResult<> GloveScene::log_update(const GloveSceneUpdate& update) {
  return std::visit(
      [this](const auto& u) -> VizResult<> {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, TransformsUpdate>) {
          return log_frame_transforms(u.transforms, false);
        } else if constexpr (std::is_same_v<T, StaticTransformsUpdate>) {
          return log_static_transforms(u.transforms);
        } else if constexpr (std::is_same_v<T, core::EmfPoseArray>) {
          return log_emf(u);
        } else if constexpr (std::is_same_v<T, core::HandSkeleton>) {
          return log_skeleton(u);
        } else if constexpr (std::is_same_v<T, TactilePointsUpdate>) {
          return log_tactile_points(u);
        } else {
          return log_tactile_matrix(u);
        }
      },
      update);
}

// Goes through the list in order and stops at the first unsupported pair or failed log; the
// transforms before it stay logged. Static ones are computed and logged at once, the others as
// deferred rows at their own time stamps.
VizResult<> GloveScene::log_frame_transforms(const core::FrameTransforms& list, bool is_static) {
  for (const auto& t : list.transforms) {
    auto path = glove_transform_path(t.parent_frame_id, t.child_frame_id);
    if (!path) return fail(path.error());
    const TransformInputs place{to_vec3(t.translation), to_quat(t.rotation)};
    if (is_static) {
      if (auto r = stream_.log_static(*path, transform_components(place)); !r) {
        return fail(
            with_context(fmt::format("failed to log static transform at {}", *path), r.error()));
      }
    } else {
      set_device_time(t.timestamp_us);
      // Every transform has the same components: the first one logged is the shape of all.
      if (!transform_shape_) {
        // Only the makeup of this first transform matters, not its values. The row below carries
        // its own copy of the place, and the shape is shared by the transforms of all frames.
        transform_shape_ =
            std::make_shared<const std::vector<v::Component>>(transform_components(place));
      }
      if (auto r = stream_.log_deferred(
              *path, {},
              std::make_shared<const DeferredRow<TransformInputs, transform_components>>(
                  transform_shape_, std::make_shared<const TransformInputs>(place)));
          !r) {
        return fail(with_context(fmt::format("failed to log transform at {}", *path), r.error()));
      }
    }
  }
  return {};
}

namespace {

// Same pair, the same floats (a NaN is never equal); the time stamp is not compared.
bool same_transform(const core::FrameTransform& a, const core::FrameTransform& b) {
  for (int i = 0; i < 3; ++i) {
    if (!(a.translation[i] == b.translation[i])) return false;
  }
  return a.parent_frame_id == b.parent_frame_id && a.child_frame_id == b.child_frame_id &&
         a.rotation.x == b.rotation.x && a.rotation.y == b.rotation.y &&
         a.rotation.z == b.rotation.z && a.rotation.w == b.rotation.w;
}

}  // namespace

// Skips a list equal to the last one logged, so a sender may repeat its static transforms without
// adding data. Order counts: the same transforms in another order are logged again, and so is a
// list with a NaN, which does not equal itself. A new time stamp alone does not cause logging.
VizResult<> GloveScene::log_static_transforms(const core::FrameTransforms& list) {
  {
    std::lock_guard lock(static_mutex_);
    // The sizes are compared first because this form of std::equal reads as many elements from the
    // second range as the first one has.
    if (static_cache_ && static_cache_->size() == list.transforms.size() &&
        std::equal(static_cache_->begin(), static_cache_->end(), list.transforms.begin(),
                   same_transform)) {
      return {};
    }
  }
  // Runs without the lock, which guards only the cache, so a slow log call does not hold up
  // another caller's comparison.
  if (auto r = log_frame_transforms(list, true); !r) return r;
  std::lock_guard lock(static_mutex_);
  // Stored only after success: a list that failed leaves the old cache in place and is tried again
  // when it is next sent.
  static_cache_ = list.transforms;
  return {};
}

// The frame id picks the side. The first message of a side also logs its static meshes; after that
// a message adds two deferred rows, the receiver instances and their boxes, which share one copy
// of the poses.
VizResult<> GloveScene::log_emf(const core::EmfPoseArray& poses) {
  const auto side = emf_side(poses.header.frame_id);
  if (!side) {
    return fail(VizError{
        fmt::format("unsupported EMF frame id '{}': expected l_hand_emf_tx or r_hand_emf_tx",
                    poses.header.frame_id)});
  }
  // Index of the side in emf_marks_ and emf_shapes_: 0 is left, 1 is right. The two sides keep
  // separate marks and shapes.
  const int s = *side == EmfSide::Left ? 0 : 1;
  std::array<bool, 2> marks{};
  {
    std::lock_guard lock(marks_mutex_);
    // Reading and setting the marks under one lock means that of two callers for the same side
    // only the first sees false, so the meshes are not logged twice.
    marks = emf_marks_[s];
    emf_marks_[s] = {true, true};
  }
  const std::string receiver = emf_receiver_path(*side);
  if (!marks[0]) {
    const auto [tx, body] = emf_transmitter_paths(*side);
    if (auto r = stream_.log_static_archetypes(tx, v::Transform3D{}); !r) {
      return fail(
          with_context(fmt::format("failed to log static EMF transmitter at {}", tx), r.error()));
    }
    std::vector<std::uint8_t> mesh;
    // Meshes given to the constructor take precedence over the embedded ones. The receiver follows
    // the same rule below.
    if (meshes_) {
      mesh = meshes_->transmitter_stl;
    } else if (auto embedded = embedded_emf_mesh(EmfMeshKind::Transmitter)) {
      mesh.assign(embedded->begin(), embedded->end());
    } else {
      return fail(VizError{"SDK embedded EMF transmitter mesh is missing"});
    }
    // The transmitter's flip is a static transform on the mesh entity, so the transmitter's own
    // entity stays unturned.
    const v::Transform3D flip{{0, 0, 0},
                              *side == EmfSide::Right ? kRightFlip : v::kIdentityRotation};
    const v::Asset3D asset{std::move(mesh), "model/stl", kTransmitterAlbedo};
    if (auto r = stream_.log_static_archetypes(body, flip, asset); !r) {
      return fail(
          with_context(fmt::format("failed to log static EMF mesh at {}", body), r.error()));
    }
  }
  if (!marks[1]) {
    std::vector<std::uint8_t> mesh;
    if (meshes_) {
      mesh = meshes_->receiver_stl;
    } else if (auto embedded = embedded_emf_mesh(EmfMeshKind::Receiver)) {
      mesh.assign(embedded->begin(), embedded->end());
    } else {
      return fail(VizError{"SDK embedded EMF receiver mesh is missing"});
    }
    // Logged at the same path as the instance rows below, which place this one mesh once per
    // receiver. There is no flip here: receiver_rotation has it in the instance rotations.
    if (auto r = stream_.log_static_archetypes(
            receiver, v::Asset3D{std::move(mesh), "model/stl", kReceiverAlbedo});
        !r) {
      return fail(
          with_context(fmt::format("failed to log static EMF mesh at {}", receiver), r.error()));
    }
  }
  // Both rows below get this time, so receivers and boxes of one message stay together on the
  // timeline.
  set_device_time(poses.header.timestamp_us);
  const GloveEmfMeshes defaults;
  // Without meshes of its own, the scene takes the box size and offset from a default
  // GloveEmfMeshes. The struct is shared and const, so two rows can read it at different times.
  auto inputs = std::make_shared<const EmfInputs>(
      EmfInputs{poses, *side, meshes_ ? meshes_->box_half_size : defaults.box_half_size,
                meshes_ ? meshes_->box_centre_offset : defaults.box_centre_offset});
  // A side's frame id is fixed, so its rows keep their shape while its receiver count stays.
  EmfShapes& shapes = emf_shapes_[s];
  // The number of receivers sets the length of the instance lists, the boxes and the tensor, so
  // both shapes are rebuilt when it changes, say from 16 to 15, and are replaced together.
  if (!shapes.receivers || shapes.count != poses.poses.size()) {
    shapes.count = poses.poses.size();
    shapes.receivers =
        std::make_shared<const std::vector<v::Component>>(emf_receiver_components(*inputs));
    shapes.bounds =
        std::make_shared<const std::vector<v::Component>>(emf_bounds_components(*inputs));
  }
  if (auto r = stream_.log_deferred(
          receiver, {},
          std::make_shared<const DeferredRow<EmfInputs, emf_receiver_components>>(shapes.receivers,
                                                                                  inputs));
      !r) {
    return fail(with_context(fmt::format("failed to log instanced EMF receivers at {}", receiver),
                             r.error()));
  }
  const std::string bounds = emf_bounds_path(*side);
  // The last use of inputs, so it may be moved here; the row above had to copy the pointer.
  if (auto r = stream_.log_deferred(
          bounds, {},
          std::make_shared<const DeferredRow<EmfInputs, emf_bounds_components>>(shapes.bounds,
                                                                                std::move(inputs)));
      !r) {
    return fail(
        with_context(fmt::format("failed to log EMF receiver bounds at {}", bounds), r.error()));
  }
  return {};
}

// An unsupported frame id is reported before the message is copied or a shape is built.
VizResult<> GloveScene::log_skeleton(const core::HandSkeleton& skeleton) {
  set_device_time(skeleton.header.timestamp_us);
  auto path = glove_frame_path(skeleton.header.frame_id, "hand/skeleton");
  if (!path) return fail(path.error());
  // Rows of the same frame id and joint names have the same shape: the first one computes it.
  auto message = std::make_shared<const core::HandSkeleton>(skeleton);
  // The names and the frame id are text inside the components, so they belong to the comparison.
  // This form of std::equal also fails when the joint counts differ, which covers the tensor size
  // and the bones that are skipped.
  const auto same_names = [&](const core::HandSkeleton& shaped) {
    return shaped.header.frame_id == skeleton.header.frame_id &&
           std::equal(shaped.joints.begin(), shaped.joints.end(), skeleton.joints.begin(),
                      skeleton.joints.end(),
                      [](const auto& a, const auto& b) { return a.name == b.name; });
  };
  // The shape and the message it came from are set together, so testing the first is enough before
  // reading the second. One pair is kept, and a change of frame id or names replaces it.
  if (!skeleton_shape_ || !same_names(*skeleton_shaped_by_)) {
    skeleton_shape_ =
        std::make_shared<const std::vector<v::Component>>(skeleton_components(*message));
    skeleton_shaped_by_ = message;
  }
  const auto& shape = skeleton_shape_;
  if (auto r = stream_.log_deferred(
          *path, {},
          std::make_shared<const DeferredRow<core::HandSkeleton, skeleton_components>>(
              shape, std::move(message)));
      !r) {
    return fail(with_context("failed to log hand skeleton", r.error()));
  }
  return {};
}

// Keeps several shapes at once, because the number of pressed points can change from one message
// to the next while the cloud keeps its size.
VizResult<> GloveScene::log_tactile_points(const TactilePointsUpdate& update) {
  set_device_time(update.header.timestamp_us);
  auto path = glove_frame_path(update.header.frame_id, "hand/tactile");
  if (!path) return fail(path.error());
  // Rows of the same frame id, point count and pressed count have the same shape: the first one
  // computes it.
  auto message = std::make_shared<const TactilePointsUpdate>(update);
  // The map's key holds only the two counts, so shapes made for another frame id must go before
  // the lookup.
  if (points_shapes_frame_ != update.header.frame_id) {
    points_shapes_.clear();
    points_shapes_frame_ = update.header.frame_id;
  }
  // Counts with the same pressed() that tactile_points_components draws by. With two different
  // rules the shape would not match the row. A cloud of 500 points with 12 pressed has the key
  // (500, 12).
  const std::pair<std::size_t, std::size_t> counts{
      update.points.size(),
      static_cast<std::size_t>(std::count_if(update.points.begin(), update.points.end(), pressed))};
  auto shape = points_shapes_.find(counts);
  if (shape == points_shapes_.end()) {
    // Bounds the memory by emptying the whole map when it is full; shapes still in use are then
    // built again on demand. The iterator is assigned anew afterwards, since clear() invalidates
    // the old one.
    if (points_shapes_.size() >= kMaxPointShapes) points_shapes_.clear();
    shape = points_shapes_
                .emplace(counts, std::make_shared<const std::vector<v::Component>>(
                                     tactile_points_components(*message)))
                .first;
  }
  // The row takes its own shared pointer to the shape, so clearing the map later does not affect
  // rows already logged.
  if (auto r = stream_.log_deferred(
          *path, {},
          std::make_shared<const DeferredRow<TactilePointsUpdate, tactile_points_components>>(
              shape->second, std::move(message)));
      !r) {
    return fail(with_context("failed to log tactile point cloud", r.error()));
  }
  return {};
}

// The image goes to one fixed path whatever the frame id is, so unlike the skeleton and the point
// cloud it cannot fail on an unsupported frame.
VizResult<> GloveScene::log_tactile_matrix(const core::TactileFrame& frame) {
  set_device_time(frame.header.timestamp_us);
  // Rows of the same frame id and value count have the same shape: the first one computes it.
  auto message = std::make_shared<const core::TactileFrame>(frame);
  if (!matrix_shape_ || matrix_shaped_by_->header.frame_id != frame.header.frame_id ||
      matrix_shaped_by_->data.size() != frame.data.size()) {
    matrix_shape_ =
        std::make_shared<const std::vector<v::Component>>(tactile_matrix_components(*message));
    matrix_shaped_by_ = message;
  }
  const auto& shape = matrix_shape_;
  // Must stay equal to the path of the 2D view in glove_layout, or the view would have nothing to
  // show.
  constexpr std::string_view kPath = "tactile/display/raw";
  if (auto r = stream_.log_deferred(
          kPath, {},
          std::make_shared<const DeferredRow<core::TactileFrame, tactile_matrix_components>>(
              shape, std::move(message)));
      !r) {
    return fail(with_context(fmt::format("failed to log {}", kPath), r.error()));
  }
  return {};
}

namespace {

constexpr std::string_view kLayoutContext = "failed to configure the visualization layout";

// Builds the layout as a list of messages and sends it in one call at the end. The tree is
// generated into a capture stream, then view properties and visibility overrides are added to the
// list, and the activation command is put back last. An error on the way returns before anything
// is sent to main.
VizResult<> glove_layout(v::RecordingStream& main) {
  v::LayoutStream capture(main.info().application_id, "ovix_viz_blueprint_capture");
  v::LayoutTree tree;
  tree.root.kind = v::ContainerKind::Horizontal;
  // The 3D scene gets 45 parts of the width and the tactile image 55, in the order the children
  // are added.
  tree.root.column_shares = {45, 55};
  tree.root.children.push_back(
      v::LayoutNode{v::LayoutView{v::ViewClass::Spatial3D, "Ovix Glove", "world"}, {}});
  tree.root.children.push_back(v::LayoutNode{
      v::LayoutView{v::ViewClass::Spatial2D, "Raw 24x31", "tactile/display/raw"}, {}});
  if (auto r = v::send_layout_tree(capture, tree, true, true); !r) {
    return fail(with_context("failed to generate the visualization blueprint", r.error()));
  }
  auto messages = capture.take_messages();
  // Taken out of the list so that what is added below comes before it; the layout is then complete
  // when it is activated.
  auto activation = std::find_if(messages.begin(), messages.end(), [](const v::LayoutMessage& m) {
    return m.kind == v::LayoutMessage::Kind::Activate;
  });
  if (activation == messages.end()) {
    return fail(VizError{"generated blueprint is missing its activation command"});
  }
  // Copied first, because erase() invalidates the iterator.
  const v::LayoutMessage activate = *activation;
  messages.erase(activation);

  // View properties go to fresh layout streams of the same store, then join the list.
  auto property = [&](v::ViewClass view_class, std::string_view name,
                      std::vector<v::Component> components) -> VizResult<> {
    // The view is looked up among the messages generated from the tree, so this can run only after
    // they have been captured. The lookup is by class, which works because the tree has one view
    // of each class.
    auto view = v::find_layout_view(messages, view_class);
    if (!view) return fail(view.error());
    // Uses the capture's store id, so the property belongs to the same layout as the tree.
    v::LayoutStream stream(main.info().application_id, capture.store_id());
    if (auto r = stream.stream().log(v::view_property_path(*view, name), std::move(components));
        !r) {
      return fail(
          with_context(fmt::format("failed to serialize the {} view property", name), r.error()));
    }
    auto data = stream.take_messages();
    // An empty result is an error here, as the property would otherwise be missing from the layout
    // unnoticed.
    if (data.empty()) {
      return fail(VizError{fmt::format("{} view property did not produce an Arrow message", name)});
    }
    messages.insert(messages.end(), data.begin(), data.end());
    return {};
  };
  const v::EyeControls eye{{-0.2836858f, 0.29348913f, 0.646536f},
                           {0.21f, -0.015f, 0},
                           {0, 0, 1},
                           std::nullopt,
                           std::nullopt};
  if (auto r = property(v::ViewClass::Spatial3D, v::kEyeControlsProperty, eye.components()); !r)
    return r;
  // Frames the 31 by 24 image with an even margin. The x range is centred on 15.5 and is 31 / 0.85
  // = 36.47 wide; the y range is centred on 12 and is 24 / 0.85 = 28.24 high, so the image fills
  // 85% of each.
  const v::VisualBounds2D bounds{-2.735294117647058, 33.73529411764706, -2.117647058823529,
                                 26.11764705882353};
  if (auto r = property(v::ViewClass::Spatial2D, v::kVisualBoundsProperty, bounds.components());
      !r) {
    return r;
  }

  auto view3d = v::find_layout_view(messages, v::ViewClass::Spatial3D);
  if (!view3d) return fail(view3d.error());
  v::LayoutStream visibility(main.info().application_id, capture.store_id());
  // Overrides the point clouds of both wrists in the 3D view. The suffix must match the one in
  // log_tactile_points, or the override would name an entity that is not logged.
  for (const char* frame : {"l_wrist", "r_wrist"}) {
    auto entity = glove_frame_path(frame, "hand/tactile");
    if (!entity) return fail(entity.error());
    const std::string path = v::view_override_path(*view3d, *entity) + "/visualizers";
    if (auto r = visibility.stream().log(path, v::EntityBehavior{false}.components()); !r) {
      return fail(
          with_context("failed to create the tactile visibility blueprint stream", r.error()));
    }
    visibility.stream().flush_pending();  // one message per override
  }
  auto overrides = visibility.take_messages();
  // Two wrists with one message each, which holds because of the flush inside the loop. A frame
  // added to that loop changes this count.
  if (overrides.size() != 2) {
    return fail(VizError{"tactile visibility override did not produce all blueprint messages"});
  }
  messages.insert(messages.end(), overrides.begin(), overrides.end());
  // After the tree, the properties and the overrides.
  messages.push_back(activate);
  return main.send_layout(std::move(messages));
}

}  // namespace

// Gives the errors of glove_layout one common prefix, whichever step they come from.
VizResult<> send_glove_layout(v::RecordingStream& main) {
  if (auto r = glove_layout(main); !r)
    return fail(with_context(std::string(kLayoutContext), r.error()));
  return {};
}

// Works on its own copy of the options and replaces the recording name and the batching fields set
// below, whatever the caller put there. If the viewer does not start or the world cannot be
// logged, the error is returned and no run is handed out.
VizResult<GloveSceneRun> start_glove_scene(std::string_view serial_number, ViewerOptions options,
                                           std::optional<GloveEmfMeshes> meshes) {
  options.recording_name = fmt::format("Ovix Glove {}", serial_number);
  options.batching.flush_interval = std::chrono::milliseconds(16);
  options.batching.flush_bytes = 2 * 1024 * 1024;
  // At the maximum, the row count does not trigger a flush in practice; that leaves the 16 ms
  // interval and the 2 MiB size.
  options.batching.flush_rows = std::numeric_limits<std::uint64_t>::max();
  options.batching.max_rows_per_batch = 8192;
  auto viewer = start_viewer(options, [](v::RecordingStream& s) { return send_glove_layout(s); });
  if (!viewer) return fail(viewer.error());
  GloveSceneRun run;
  // The scene is built on the viewer's stream, so the viewer is put in place first.
  run.viewer = std::move(*viewer);
  // The scene holds mutexes and cannot be moved; on the heap it stays where it is while the run is
  // returned by value.
  run.scene = std::make_unique<GloveScene>(*run.viewer->stream, std::move(meshes));
  if (auto r = run.scene->log_world(); !r) return fail(r.error());
  return run;
}

// Inverts what the stream's flush reports, with a limit of 250 ms. A run without a viewer or
// stream has nothing to flush and gives false.
bool flush_scene(GloveSceneRun& run) {
  if (!run.viewer || !run.viewer->stream) return false;
  return !run.viewer->stream->flush(std::chrono::milliseconds(250));
}

}  // namespace ovix::cli::viz

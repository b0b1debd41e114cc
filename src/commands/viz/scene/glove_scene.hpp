#pragma once

// The glove scene: what the glove's topics become in the recording stream (transforms, EMF
// receivers with their meshes and bounds, the hand skeleton, pressed taxels, the tactile matrix
// image), on the "device_time" timeline.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/viz/scene/geometry.hpp"
#include "commands/viz/server/start_viewer.hpp"
#include "core/schema/geometry.hpp"
#include "core/schema/types/emf_imu.hpp"
#include "core/schema/types/hand_pose.hpp"
#include "core/schema/types/tactile.hpp"
#include "viz/recording_stream.hpp"

namespace ovix::cli::viz {

/// "waist" -> "world/waist", ...; with a suffix, the path + "/" + suffix. Other ids fail with
/// "unsupported Ovix Glove frame id '{}'".
VizResult<std::string> glove_frame_path(std::string_view frame_id, std::string_view suffix = {});
/// The entity of an accepted (parent, child) transform pair, else
/// "unsupported Ovix Glove transform '{}' -> '{}'".
VizResult<std::string> glove_transform_path(std::string_view parent, std::string_view child);

enum class EmfSide : std::uint8_t { Left, Right };
/// "l_hand_emf_tx" left, "r_hand_emf_tx" right, none otherwise.
std::optional<EmfSide> emf_side(std::string_view frame_id);
/// The EMF base of a side + "/emf/tx", and that + "/body".
std::array<std::string, 2> emf_transmitter_paths(EmfSide side);
std::string emf_receiver_path(EmfSide side);
std::string emf_bounds_path(EmfSide side);

enum class EmfMeshKind : std::uint8_t { Transmitter, Receiver };
/// The STL mesh compiled into the program for the kind.
std::optional<std::span<const std::uint8_t>> embedded_emf_mesh(EmfMeshKind kind);

/// The glove model's EMF meshes and receiver box.
struct GloveEmfMeshes {
  std::vector<std::uint8_t> transmitter_stl;
  std::vector<std::uint8_t> receiver_stl;
  Vec3 box_centre_offset{0, -0.00215025f, -0.00175f};
  Vec3 box_half_size{0.0091f, 0.00500025f, 0.01135f};
};

/// One point of the glove's tactile point cloud.
struct TactilePoint {
  float x = 0, y = 0, z = 0, pressure = 0;
};

struct TransformsUpdate {
  core::FrameTransforms transforms;
};
struct StaticTransformsUpdate {
  core::FrameTransforms transforms;
};
struct TactilePointsUpdate {
  core::FrameHeader header;
  std::vector<TactilePoint> points;
};
/// One filled slot of the glove source.
using GloveSceneUpdate = std::variant<TransformsUpdate, StaticTransformsUpdate, core::EmfPoseArray,
                                      core::HandSkeleton, TactilePointsUpdate, core::TactileFrame>;

/// Skeleton bones (joint index pairs), in drawing order.
inline constexpr std::array<std::array<int, 2>, 21> kSkeletonBones{{
    {0, 1},  {1, 2},   {2, 3},   {3, 4},   {0, 5},   {5, 6},   {6, 7},
    {7, 8},  {9, 10},  {10, 11}, {11, 12}, {13, 14}, {14, 15}, {15, 16},
    {0, 17}, {17, 18}, {18, 19}, {19, 20}, {5, 9},   {9, 13},  {13, 17},
}};

/// "device_time" = timestamp_us x 1000 ns, saturating at the largest signed 64-bit value.
std::int64_t device_time_ns(std::uint64_t timestamp_us);

class GloveScene {
 public:
  /// A scene over `stream` (which must outlive it); `meshes` from the glove model, if any.
  GloveScene(ovix::viz::RecordingStream& stream, std::optional<GloveEmfMeshes> meshes);

  /// The glove's static start: "world" axes and the waist offset.
  VizResult<> log_world();
  /// Logs one filled slot.
  VizResult<> log_update(const GloveSceneUpdate& update);
  /// A tick begins: what it logs waits for `end_tick`, not for the stream's background flush
  /// (which would wake its thread for every tick).
  void begin_tick() { stream_.defer_to_next_flush(); }
  /// Hands what the tick logged to the viewer side at once.
  void end_tick() { stream_.flush_pending(); }
  /// The run's word on its data streams, for the viewer page's label.
  void send_status(ovix::viz::DataStatus status) { stream_.send_status(std::move(status)); }

 private:
  VizResult<> log_frame_transforms(const core::FrameTransforms& list, bool is_static);
  VizResult<> log_static_transforms(const core::FrameTransforms& list);
  VizResult<> log_emf(const core::EmfPoseArray& poses);
  VizResult<> log_skeleton(const core::HandSkeleton& skeleton);
  VizResult<> log_tactile_points(const TactilePointsUpdate& update);
  VizResult<> log_tactile_matrix(const core::TactileFrame& frame);
  void set_device_time(std::uint64_t timestamp_us);

  ovix::viz::RecordingStream& stream_;
  std::optional<GloveEmfMeshes> meshes_;
  std::mutex static_mutex_;
  std::optional<std::vector<core::FrameTransform>> static_cache_;
  std::mutex marks_mutex_;
  std::array<std::array<bool, 2>, 2> emf_marks_{};  // [side][transmitter, receiver mesh]
  // The shapes of each side's deferred EMF rows (receiver instances, receiver bounds), which
  // hold while its receiver count stays.
  struct EmfShapes {
    std::size_t count = 0;
    std::shared_ptr<const std::vector<ovix::viz::Component>> receivers;
    std::shared_ptr<const std::vector<ovix::viz::Component>> bounds;
  };
  std::array<EmfShapes, 2> emf_shapes_{};
  // The shape of every moving transform's row.
  std::shared_ptr<const std::vector<ovix::viz::Component>> transform_shape_;
  // The shapes of the deferred rows and the messages they were computed from: a row's shape
  // holds while what fixes its names, counts and texts stays (the skeleton's frame id and joint
  // names; the tactile matrix's frame id and value count).
  std::shared_ptr<const std::vector<ovix::viz::Component>> skeleton_shape_;
  std::shared_ptr<const core::HandSkeleton> skeleton_shaped_by_;
  std::shared_ptr<const std::vector<ovix::viz::Component>> matrix_shape_;
  std::shared_ptr<const core::TactileFrame> matrix_shaped_by_;
  // The tactile point cloud's shapes by (point count, pressed count), all of the frame id
  // `points_shapes_frame_`: the pressed count changes from message to message, a few counts
  // recur. Each shape holds a message's worth of components, so at most kMaxPointShapes are
  // kept; a new count past that starts the map again.
  static constexpr std::size_t kMaxPointShapes = 64;
  std::string points_shapes_frame_;
  std::map<std::pair<std::size_t, std::size_t>,
           std::shared_ptr<const std::vector<ovix::viz::Component>>>
      points_shapes_;
};

/// The glove's layout, built with the layout builder and sent through `main`.
VizResult<> send_glove_layout(ovix::viz::RecordingStream& main);

/// A started glove scene with its viewer.
struct GloveSceneRun {
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<GloveScene> scene;
};

/// Start-up of the glove scene: the viewer start of `start_viewer` with the glove layout as its
/// content, then "world" and the waist offset.
VizResult<GloveSceneRun> start_glove_scene(std::string_view serial_number, ViewerOptions options,
                                           std::optional<GloveEmfMeshes> meshes);

/// The final flush, at most 250 ms; true when it did not complete in time.
bool flush_scene(GloveSceneRun& run);

}  // namespace ovix::cli::viz

#pragma once

// The second-generation hand's scene: the hand model below "viz/hand" through named frames, the
// taxel set-up of each fingertip pad, and per tick the joint transforms, one force arrow per
// taxel, one resultant arrow per pad and the five resultant forces, on "sensor_time".

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/viz/scene/geometry.hpp"
#include "commands/viz/scene/settings.hpp"
#include "commands/viz/server/start_viewer.hpp"
#include "viz/recording_stream.hpp"

namespace ovix::cli::viz {

/// One joint of the model's URDF, in file order.
struct UrdfJoint {
  enum class Type : std::uint8_t { Revolute, Continuous, Fixed, Prismatic, Floating, Planar };
  std::string name;
  Type type = Type::Fixed;
  std::string parent;
  std::string child;
  Mat4 origin = mat4_identity();
  Vec3 axis{1, 0, 0};
};

/// A visual mesh of the model, drawn in its link's frame.
struct HandVisual {
  std::string entity_path;  ///< "viz/hand/model/visual_00", ...
  std::string link;
  std::vector<std::uint8_t> stl;
  Mat4 transform = mat4_identity();
};

/// What the scene reads of the viewer's hand model.
struct HandSceneModel {
  std::string root_link;
  std::vector<UrdfJoint> joints;
  std::map<std::string, int> joint_table;  ///< joint name -> index 0..19
  std::array<float, 20> positions{};       ///< radians
  std::vector<HandVisual> visuals;
  std::array<std::optional<Mat4>, 5> tip_sensor_poses;  ///< relative to the root link
  int side = 1;                                         ///< 0 left, 1 right
};

/// A fingertip pad's tactile set-up.
struct FingertipGeometry {
  Mat4 placement = mat4_identity();  ///< pad frame relative to the tip sensor frame
  std::vector<Vec3> taxels;          ///< in the pad frame
  std::vector<Quat> orientations;    ///< one per taxel
  std::uint32_t digest = 0;
  std::uint8_t force_unit = 0;  ///< 0 normalized, 1 newtons
};

/// A decoded fingertip frame.
/// The unit of a fingertip's point forces.
enum class PointForceUnit : std::uint8_t { Normalized, Newton };

/// One decoded fingertip data frame: the force of each sensing point, the aggregate force.
struct FingertipFrame {
  std::vector<Vec3> forces;
  Vec3 resultant{};  ///< newtons
  std::optional<float> temperature;
  std::uint64_t timestamp_us = 0;
  std::uint32_t seq = 0;
  std::uint32_t digest = 0;
  PointForceUnit force_unit = PointForceUnit::Normalized;
};

using FingerGeometry = std::array<std::optional<FingertipGeometry>, 5>;

/// One tick's input.
struct HandFrameState {
  const HandSceneModel* model = nullptr;
  FingerGeometry geometry;
  std::array<std::optional<FingertipFrame>, 5> frames;
  std::uint64_t timestamp_us = 0;
  std::uint64_t last_joint_timestamp_us = 0;
  std::uint64_t joint_frame_count = 0;
};

/// Rx x tip sensor pose x placement; "hand model is missing {} tip sensor transform".
VizResult<Mat4> pad_pose(const HandSceneModel& model, int finger, const FingertipGeometry& g);

/// A layout eye.
struct EyeRecord {
  Vec3 position{};
  Vec3 target{};
  Vec3 up{};
  float speed = 0;
};
/// The five fingertip views' eyes, thumb to pinky.
std::array<EyeRecord, 5> fingertip_view_eyes(const VizSettings& settings,
                                             const FingerGeometry& geometry);

/// The pad bounds: the taxels, then four corners per taxel.
std::vector<Vec3> pad_bounds(const VizSettings& settings, const FingertipGeometry& g);

/// Sends the hand layout through `main`.
VizResult<> send_hand_layout(ovix::viz::RecordingStream& main, const VizSettings& settings,
                             int side, bool tactile, const FingerGeometry& geometry);

class HandScene {
 public:
  HandScene(ovix::viz::RecordingStream& stream, VizSettings settings, bool tactile);

  /// The model's movable joints (those of the joint table), in file order, checked: what a
  /// tick's joint transforms are computed from.
  struct MovableJoints {
    std::vector<Mat4> origins;
    std::vector<Vec3> axes;  ///< unit length
    std::vector<std::size_t> position_index;
    std::vector<std::string> parents;
    std::vector<std::string> children;
  };

  /// The static content, in order; remembers the geometry it logged.
  VizResult<> log_static_content(const HandSceneModel& model, const FingerGeometry& geometry);
  /// One tick.
  VizResult<> log_hand_frame(const HandFrameState& state);
  /// A tick begins: what it logs waits for `end_tick`, not for the stream's background flush
  /// (which would wake its thread for every tick).
  void begin_tick() { stream_.defer_to_next_flush(); }
  /// Hands what the tick logged to the viewer side at once.
  void end_tick() { stream_.flush_pending(); }
  /// The run's word on its data streams, for the viewer page's label.
  void send_status(ovix::viz::DataStatus status) { stream_.send_status(std::move(status)); }

 private:
  VizResult<> log_taxel_setup(int finger, const FingertipGeometry& g);
  VizResult<> log_pad_bounds(int finger, const FingertipGeometry& g);
  VizResult<> log_hand_resultants(const HandFrameState& state, bool with_scalars);
  VizResult<> log_joint_transforms(const HandSceneModel& model);
  VizResult<std::shared_ptr<const MovableJoints>> movable_joints(const HandSceneModel& model);
  VizResult<> log_pad_arrows(int finger, const FingertipGeometry& g, const FingertipFrame& frame,
                             const Mat4& pose);
  /// The pad's place alone, for a tick that moved the hand but brought the pad no new data.
  VizResult<> log_pad_transform(int finger, const Mat4& pose);
  VizResult<> log_static_frame_transforms(const std::string& path,
                                          const std::vector<std::array<std::string, 2>>& frames,
                                          const std::vector<Mat4>& transforms);

  // The components of a deferred pad row (the pad's place and arrows, or its panel resultant),
  // by arrow count: what its size is known from.
  struct PadShapes {
    std::map<std::size_t, std::shared_ptr<const std::vector<ovix::viz::Component>>> by_count;
    std::shared_ptr<const std::vector<ovix::viz::Component>> of(
        std::size_t taxels, const std::vector<ovix::viz::Component>& computed);
  };

  ovix::viz::RecordingStream& stream_;
  VizSettings settings_;
  std::shared_ptr<const VizSettings> shared_settings_;  ///< what deferred arrows read
  bool tactile_;
  std::array<std::shared_ptr<const FingertipGeometry>, 5> pad_geometry_;
  PadShapes taxel_shapes_;
  PadShapes resultant_shapes_;
  // The shape of a row of a pad's place alone.
  std::shared_ptr<const std::vector<ovix::viz::Component>> pad_transform_shape_;
  // The shapes of the deferred hand resultant rows, without and with scalars.
  std::array<std::shared_ptr<const std::vector<ovix::viz::Component>>, 2> resultant_row_shapes_;
  std::shared_ptr<const MovableJoints> movable_joints_;
  const HandSceneModel* movable_joints_for_ = nullptr;
  std::shared_ptr<const std::vector<ovix::viz::Component>> joint_row_shape_;
  std::shared_ptr<const MovableJoints> joint_row_shape_for_;
  std::optional<std::uint64_t> first_sensor_time_;
  std::optional<std::uint64_t> logged_joint_count_;
  std::array<std::pair<bool, std::uint32_t>, 5> logged_geometry_{};
  std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 5> logged_data_;
};

struct HandSceneRun {
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<HandScene> scene;
};

/// Start-up of the hand scene: viewer start with the static content and layout as its content.
VizResult<HandSceneRun> start_hand_scene(std::string_view serial_number, ViewerOptions options,
                                         const VizSettings& settings, const HandSceneModel& model,
                                         const FingerGeometry& geometry, bool tactile);

/// The final flush within `shutdown_flush_timeout`; true when it did not complete in time.
bool flush_scene(HandSceneRun& run, const VizSettings& settings);

}  // namespace ovix::cli::viz

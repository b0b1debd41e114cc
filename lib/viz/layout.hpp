#pragma once

// Layouts: which views the viewer shows, what each shows, where its eye starts and how views
// sit in containers. A layout is logged to a layout stream (a recording stream of the layout
// kind whose messages stay in memory) and then sent through the main stream, with an
// activation command that makes it the active and/or default layout.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viz/capture_sink.hpp"
#include "viz/error.hpp"
#include "viz/recording_stream.hpp"
#include "viz/types.hpp"

namespace ovix::viz {

/// View classes, with the texts the layout rows carry.
enum class ViewClass : std::uint8_t { Spatial3D, Spatial2D, TimeSeries };
std::string_view view_class_name(ViewClass c) noexcept;  // "3D", "2D", "TimeSeries"

enum class ContainerKind : std::uint8_t { Horizontal, Vertical, Grid };
std::string_view container_kind_name(ContainerKind k) noexcept;

/// Names of view properties: the last segment of their entity path below the view.
inline constexpr std::string_view kViewContentsProperty = "ViewContents";
inline constexpr std::string_view kEyeControlsProperty = "EyeControls3D";
inline constexpr std::string_view kBackgroundProperty = "Background";
inline constexpr std::string_view kLineGridProperty = "LineGrid3D";
inline constexpr std::string_view kVisibleTimeRangesProperty = "VisibleTimeRanges";
inline constexpr std::string_view kTimeAxisProperty = "TimeAxis";
inline constexpr std::string_view kVisualBoundsProperty = "VisualBounds2D";

/// "view/" + id, "container/" + id.
std::string view_path(std::string_view id);
std::string container_path(std::string_view id);
/// Path of a property of a view: view path + "/" + property name.
std::string view_property_path(std::string_view view_entity, std::string_view property);
/// Path below a view at which per-entity overrides of `entity` live.
std::string view_override_path(std::string_view view_entity, std::string_view entity);

/// The layout's records (each `components()` like an archetype).
struct ViewRecord {
  ViewClass view_class = ViewClass::Spatial3D;
  std::string display_name;
  std::string origin;
  std::vector<Component> components() const;
};
struct ViewContents {
  std::vector<std::string> query;  // "$origin/**"
  std::vector<Component> components() const;
};
struct EyeControls {
  Vec3 position{};
  Vec3 look_target{};
  Vec3 eye_up{0, 0, 1};
  std::optional<double> speed;
  std::optional<float> spin_speed;
  std::vector<Component> components() const;
};
struct Background {
  Rgba color{0, 0, 0, 255};
  std::vector<Component> components() const;
};
struct LineGrid {
  bool visible = false;
  std::vector<Component> components() const;
};
/// A range that follows the time cursor: [cursor + start_offset, cursor + end_offset].
struct VisibleTimeRange {
  std::string timeline;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  std::vector<Component> components() const;
};
struct TimeAxis {
  bool linked = false;  ///< false: independent
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  bool zoom_lock = false;
  std::vector<Component> components() const;
};
struct VisualBounds2D {
  double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  std::vector<Component> components() const;
};
/// The visualizers that draw an entity in a view; an empty list draws nothing.
struct VisualizerOverrides {
  std::vector<std::string> visualizers;
  std::vector<Component> components() const;
};
struct ContainerRecord {
  ContainerKind kind = ContainerKind::Horizontal;
  std::string display_name;
  std::vector<std::string> children;
  std::vector<float> column_shares;
  std::vector<float> row_shares;
  std::optional<std::uint32_t> grid_columns;
  std::vector<Component> components() const;
};
struct ViewportRecord {
  std::string root_container;
  bool auto_layout = false;
  bool auto_views = false;
  std::vector<Component> components() const;
};
struct PanelRecord {
  std::string state = "expanded";
  std::optional<std::string> timeline;
  std::vector<Component> components() const;
};

/// Visualizer names used by overrides.
inline constexpr std::string_view kCylindersVisualizer = "Cylinders3D";
inline constexpr std::string_view kMeshVisualizer = "Mesh3D";

/// A layout stream: its messages stay in memory. Its "blueprint" sequence timeline is set to
/// the smallest value, so layout records are logged at that time.
class LayoutStream {
 public:
  /// `application_id` empty gives "ovix_viz"; `recording_id` empty gives a fresh UUID.
  explicit LayoutStream(std::string application_id, std::string recording_id = {});
  RecordingStream& stream() { return *stream_; }
  const std::string& store_id() const { return stream_->info().recording_id; }
  /// Flushes and takes every message so far.
  std::vector<LayoutMessage> take_messages();

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::unique_ptr<RecordingStream> stream_;
};

/// A declarative layout: containers and views by tree, turned into layout records by
/// `send_layout_tree`.
struct LayoutView {
  ViewClass view_class = ViewClass::Spatial3D;
  std::string display_name;
  std::string origin;
};
struct LayoutNode;
struct LayoutContainer {
  ContainerKind kind = ContainerKind::Horizontal;
  std::string display_name;
  std::vector<LayoutNode> children;
  std::vector<float> column_shares;
};
struct LayoutNode {
  std::optional<LayoutView> view;  // a view, or else:
  LayoutContainer container;
};
struct LayoutTree {
  LayoutContainer root;
  bool auto_layout = false;
  bool auto_views = false;
};

/// Logs the tree's views (each with contents "$origin/**"), containers and viewport to
/// `layout` with fresh ids, then its activation command.
VizResult<> send_layout_tree(LayoutStream& layout, const LayoutTree& tree, bool make_active,
                             bool make_default);

/// The entity path of the one view of `view_class` among the data messages.
VizResult<std::string> find_layout_view(const std::vector<LayoutMessage>& messages,
                                        ViewClass view_class);

}  // namespace ovix::viz

/*
 * Turns a description of a viewer layout into rows of named components and collects them as
 * messages. Each record type lists its components; the tree functions log these under entity paths
 * to a LayoutStream, whose recording stream passes them to a capture sink, and take_messages hands
 * them out. A tree is written from the leaves up, because a parent's row names the paths of its
 * children. The search at the end goes the other way and finds a view's path in finished messages.
 * Component names and value types have to stay as they are for anything that reads the rows, that
 * search included.
 */
#include "viz/layout.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <span>

#include "base/uuid.hpp"

namespace ovix::viz {
namespace {

Component vec3(std::string name, const Vec3& v) {
  return make_component<float>(std::move(name), 3, std::span<const float>(v));
}

}  // namespace

// ViewRecord writes this text and find_layout_view looks for it, so a changed name no longer
// matches messages made with the old one.
std::string_view view_class_name(ViewClass c) noexcept {
  switch (c) {
    case ViewClass::Spatial3D:
      return "3D";
    case ViewClass::Spatial2D:
      return "2D";
    case ViewClass::TimeSeries:
      return "TimeSeries";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator is not handled.
  return "3D";
}

std::string_view container_kind_name(ContainerKind k) noexcept {
  switch (k) {
    case ContainerKind::Horizontal:
      return "horizontal";
    case ContainerKind::Vertical:
      return "vertical";
    case ContainerKind::Grid:
      return "grid";
  }
  return "horizontal";
}

std::string view_path(std::string_view id) { return fmt::format("view/{}", id); }
std::string container_path(std::string_view id) { return fmt::format("container/{}", id); }
std::string view_property_path(std::string_view view_entity, std::string_view property) {
  return fmt::format("{}/{}", view_entity, property);
}
// The override sits below the view's contents property, with the entity's path appended unchanged:
// for view "view/1" and entity "world/arm" the path begins with "view/1/" and ends in
// "/individual_overrides/world/arm".
std::string view_override_path(std::string_view view_entity, std::string_view entity) {
  return fmt::format("{}/{}/individual_overrides/{}", view_entity, kViewContentsProperty, entity);
}

std::vector<Component> ViewRecord::components() const {
  return {make_text("View:class", view_class_name(view_class)),
          make_text("View:display_name", display_name), make_text("View:origin", origin)};
}

std::vector<Component> ViewContents::components() const {
  return {make_texts("ViewContents:query", query)};
}

std::vector<Component> EyeControls::components() const {
  std::vector<Component> out{
      make_text("EyeControls3D:kind", "orbital"), vec3("EyeControls3D:position", position),
      vec3("EyeControls3D:look_target", look_target), vec3("EyeControls3D:eye_up", eye_up)};
  // An unset speed leaves its component out altogether, while a speed set to 0 is written. The two
  // speeds also differ in type, double here and float below.
  if (speed) out.push_back(make_scalar<double>("EyeControls3D:speed", *speed));
  if (spin_speed) out.push_back(make_scalar<float>("EyeControls3D:spin_speed", *spin_speed));
  return out;
}

std::vector<Component> Background::components() const {
  return {
      make_text("Background:kind", "solid_color"),
      make_component<std::uint8_t>("Background:color", 4, std::span<const std::uint8_t>(color))};
}

std::vector<Component> LineGrid::components() const {
  return {make_bool("LineGrid3D:visible", visible)};
}

std::vector<Component> VisibleTimeRange::components() const {
  return {make_text("VisibleTimeRange:timeline", timeline),
          make_scalar<std::int64_t>("VisibleTimeRange:start_cursor_offset", start_offset),
          make_scalar<std::int64_t>("VisibleTimeRange:end_cursor_offset", end_offset)};
}

std::vector<Component> TimeAxis::components() const {
  return {make_text("TimeAxis:link", linked ? "linked" : "independent"),
          make_scalar<std::int64_t>("TimeAxis:start_cursor_offset", start_offset),
          make_scalar<std::int64_t>("TimeAxis:end_cursor_offset", end_offset),
          make_bool("TimeAxis:zoom_lock", zoom_lock)};
}

std::vector<Component> VisualBounds2D::components() const {
  // Both x limits come before the y limits: x from 0 to 10 and y from -1 to 1 give {0, 10, -1, 1}.
  const double range[4] = {x_min, x_max, y_min, y_max};
  return {make_component<double>("VisualBounds2D:range", 4, std::span<const double>(range))};
}

std::vector<Component> VisualizerOverrides::components() const {
  return {make_texts("VisualizerOverrides:visualizers", visualizers)};
}

// Kind, name and children are written even when empty; shares and the grid's column count appear
// only when given, so a reader can tell "not set" from a value.
std::vector<Component> ContainerRecord::components() const {
  std::vector<Component> out{make_text("Container:kind", container_kind_name(kind)),
                             make_text("Container:display_name", display_name),
                             make_texts("Container:children", children)};
  if (!column_shares.empty()) {
    out.push_back(make_component<float>("Container:column_shares", 1, column_shares));
  }
  if (!row_shares.empty()) {
    out.push_back(make_component<float>("Container:row_shares", 1, row_shares));
  }
  if (grid_columns)
    out.push_back(make_scalar<std::uint32_t>("Container:grid_columns", *grid_columns));
  return out;
}

std::vector<Component> ViewportRecord::components() const {
  return {make_text("Viewport:root_container", root_container),
          make_bool("Viewport:auto_layout", auto_layout),
          make_bool("Viewport:auto_views", auto_views)};
}

std::vector<Component> PanelRecord::components() const {
  std::vector<Component> out{make_text("Panel:state", state)};
  if (timeline) out.push_back(make_text("Panel:timeline", *timeline));
  return out;
}

// Empty ids are replaced: the application gets a fixed name, the recording a fresh random UUID, so
// two streams made without an id do not share one.
LayoutStream::LayoutStream(std::string application_id, std::string recording_id) {
  RecordingInfo info;
  info.application_id = application_id.empty() ? "ovix_viz" : std::move(application_id);
  info.recording_id = recording_id.empty() ? base::uuid_hyphenated(base::random_uuid_v4())
                                           : std::move(recording_id);
  info.name = "layout";
  info.start_time_ns = wall_clock_ns();
  info.kind = StoreKind::Layout;
  BatchingOptions batching;
  batching.flush_interval = std::chrono::nanoseconds(0);
  // Created before the stream and shared with it: the stream writes into the sink, and
  // take_messages reads from the same object.
  sink_ = std::make_shared<CaptureSink>();
  stream_ = std::make_unique<RecordingStream>(std::move(info), batching, sink_);
  stream_->disable_log_time();
  // The lowest 64-bit value, so no row on this timeline can sort before the layout's rows. It is
  // set in the constructor, ahead of anything a caller logs.
  stream_->set_time_sequence("blueprint", std::numeric_limits<std::int64_t>::min());
}

std::vector<LayoutMessage> LayoutStream::take_messages() {
  // Rows may still be waiting in the stream's batch; without the flush they would be missing from
  // the result.
  stream_->flush_pending();
  return sink_->take_messages();
}

namespace {

// Declared ahead because log_container and log_node call each other.
VizResult<std::string> log_node(RecordingStream& s, const LayoutNode& node);

// Logs the children first, in order, and collects the paths they return, since this container's
// row must list them. A container with two views thus logs the first view, the second view, then
// itself. The first error ends the walk and is passed up; rows logged before it are not taken back
// here.
VizResult<std::string> log_container(RecordingStream& s, const LayoutContainer& c) {
  ContainerRecord record;
  record.kind = c.kind;
  record.display_name = c.display_name;
  record.column_shares = c.column_shares;
  for (const auto& child : c.children) {
    auto path = log_node(s, child);
    if (!path) return path;
    record.children.push_back(std::move(*path));
  }
  // A new random id on each call, so sending the same tree twice gives two separate sets of paths.
  std::string path = container_path(base::uuid_hyphenated(base::random_uuid_v4()));
  if (auto r = s.log(path, record.components()); !r) return fail(r.error());
  return path;
}

VizResult<std::string> log_node(RecordingStream& s, const LayoutNode& node) {
  // A node with a view is a leaf, and its container is then ignored; one without a view is treated
  // as a container.
  if (!node.view) return log_container(s, node.container);
  std::string path = view_path(base::uuid_hyphenated(base::random_uuid_v4()));
  ViewRecord view{node.view->view_class, node.view->display_name, node.view->origin};
  if (auto r = s.log(path, view.components()); !r) return fail(r.error());
  // Every view written here gets this same single query, logged as a second row at a path below
  // the view's own.
  ViewContents contents{{"$origin/**"}};
  if (auto r = s.log(view_property_path(path, kViewContentsProperty), contents.components()); !r) {
    return fail(r.error());
  }
  return path;
}

}  // namespace

// Order matters: the viewport's row needs the path of the root container, and the activation goes
// last, after every row it is about. An error on the way returns early, so a partly logged layout
// is not activated. The messages stay in the layout stream until take_messages is called.
VizResult<> send_layout_tree(LayoutStream& layout, const LayoutTree& tree, bool make_active,
                             bool make_default) {
  auto root = log_container(layout.stream(), tree.root);
  if (!root) return fail(root.error());
  ViewportRecord viewport{*root, tree.auto_layout, tree.auto_views};
  if (auto r = layout.stream().log("viewport", viewport.components()); !r) return r;
  return layout.stream().send_activation(make_active, make_default);
}

// Succeeds only when exactly one path has the wanted class. Paths are gathered in a set, so a view
// logged twice counts once: "view/a" logged twice as 3D gives "view/a", but "view/a" and "view/b"
// both as 3D give the ambiguity error with a count of 2.
VizResult<std::string> find_layout_view(const std::vector<LayoutMessage>& messages,
                                        ViewClass view_class) {
  const std::string_view wanted = view_class_name(view_class);
  std::set<std::string> found;
  for (const auto& m : messages) {
    if (m.kind != LayoutMessage::Kind::Data) continue;
    for (const auto& row : m.rows) {
      for (const auto& c : row.components) {
        if (c.name != "View:class") continue;
        // A class component that is not text fails the whole search, even when a match was found
        // before it.
        if (c.type != ScalarType::Text) {
          return fail(VizError{"invalid generated blueprint view class"});
        }
        for (const auto& t : c.texts) {
          if (t == wanted) found.insert(row.path);
        }
      }
    }
  }
  if (found.size() == 1) return *found.begin();
  if (found.empty()) {
    return fail(VizError{fmt::format("generated blueprint does not contain a {} view", wanted)});
  }
  return fail(VizError{fmt::format(
      "generated blueprint contains {} {} views; the target is ambiguous", found.size(), wanted)});
}

}  // namespace ovix::viz

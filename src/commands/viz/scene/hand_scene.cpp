/*
 * Logs a hand model, its five fingertip pads and their force arrows to a recording stream, and
 * sends the viewer a layout that shows them. start_hand_scene creates the scene inside the
 * viewer's start-up callback, where the static content goes first and the layout second. From then
 * on log_hand_frame handles a tick: it sets the sensor time, then logs joints, pads and hand
 * resultants, skipping what its record of logged counts, digests and sequence numbers shows to be
 * unchanged. Tick rows are deferred: an input struct goes to the stream together with the function
 * that computes its components and a cached row that gives their shape. Arrow rows carry cone
 * vertices without triangle indices; the static set-up supplies those, so it is logged before a
 * pad's first row.
 */
#include "commands/viz/scene/hand_scene.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/uuid.hpp"
#include "commands/viz/scene/arrows.hpp"
#include "commands/viz/scene/colours.hpp"
#include "commands/viz/scene/deferred_row.hpp"
#include "viz/archetypes.hpp"
#include "viz/layout.hpp"

namespace ovix::cli::viz {

namespace v = ovix::viz;

namespace {

/// The half turn about X between "viz/hand" and the model's root link, in single precision.
Mat4 half_turn_x() {
  // The sine of the half turn stays at 8.742278e-8 instead of being rounded to 0, so poses built
  // on this matrix carry that tiny tilt.
  Mat4 m = mat4_identity();
  m[1] = {0, -1, -8.742278e-8f, 0};
  m[2] = {0, 8.742278e-8f, -1, 0};
  return m;
}

Vec3 mul(const Vec3& a, const Vec3& b) { return {a[0] * b[0], a[1] * b[1], a[2] * b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 scaled(const Vec3& a, float k) { return {a[0] * k, a[1] * k, a[2] * k}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Needs a non-zero vector: a zero one gives 0 times infinity, which is NaN in each component.
Vec3 normalised(const Vec3& a) { return scaled(a, 1.0f / norm(a)); }

// A pad's entity path and its resultant arrow's, formatted once: every tick logs them.
struct PadPaths {
  std::string pad;
  std::string panel_resultant;
};
// The index is not checked, so finger must be 0 to 4. The table is a function-local static, built
// on the first call, and the returned references stay valid until the program ends.
const PadPaths& pad_paths(int finger) {
  static const std::array<PadPaths, 5> paths = [] {
    std::array<PadPaths, 5> out;
    for (int f = 0; f < 5; ++f) {
      out[f].pad = fmt::format("viz/hand/tactile/{}", kFingerNames[f]);
      out[f].panel_resultant = out[f].pad + "/panel_resultant";
    }
    return out;
  }();
  return paths[finger];
}
const std::string& pad_path(int finger) { return pad_paths(finger).pad; }
const std::string& panel_resultant_path(int finger) { return pad_paths(finger).panel_resultant; }

v::Transform3D transform_of(const Mat4& m) {
  const Decomposed d = decompose(m);
  return v::Transform3D{d.translation, d.rotation, d.scale};
}

v::Cylinders3D cylinders_of(const ArrowGlyphs& g) {
  return v::Cylinders3D{g.cylinder_lengths,   g.cylinder_radii,   g.cylinder_centres,
                        g.cylinder_rotations, g.cylinder_colours, v::FillMode::Solid};
}

// The index list stays empty here. The triangles come from cone_indices_mesh, logged statically at
// the same entity path, so the number of cones in a row has to match the number those indices were
// built for.
v::Mesh3D cone_vertices_of(const ArrowGlyphs& g) {
  return v::Mesh3D{g.cone_positions, g.cone_normals, g.cone_colours, {}};
}

VizResult<v::Mesh3D> cone_indices_mesh(std::uint64_t n) {
  auto indices = cone_triangle_indices(n);
  if (!indices) return fail(indices.error());
  v::Mesh3D mesh;
  mesh.triangle_indices = std::move(*indices);
  return mesh;
}

// Converts microseconds to nanoseconds and saturates instead of wrapping. The limit is tested by
// division because the product itself could overflow: 9,223,372,036,854,775 us still converts
// exactly, and one more gives the largest 64-bit value. Inputs from 2^63 up have a fixed result of
// their own.
std::int64_t sensor_time_ns(std::uint64_t elapsed_us) {
  if (elapsed_us >= (std::uint64_t{1} << 63)) return 9'223'372'036'854'775'000;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (elapsed_us > kMax / 1000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(elapsed_us * 1000);
}

// What a pad's row is computed from: its place on the hand, its set-up, the frame's forces and
// the style.
struct PadInputs {
  Mat4 pose{};
  // Geometry and settings are shared between rows, while the forces are the row's own list, so a
  // row can be computed without going back to the tick's state.
  std::shared_ptr<const FingertipGeometry> geometry;
  std::shared_ptr<const VizSettings> settings;
  std::vector<Vec3> forces;
  Vec3 resultant{};
};

// The pad's place on the hand.
std::vector<v::Component> pad_transform_components(const Mat4& pose) {
  return transform_of(pose).components();
}

// One force arrow per taxel, in the pad's frame.
std::vector<v::Component> taxel_arrow_components(const PadInputs& in) {
  const FingertipGeometry& g = *in.geometry;
  const VizSettings& st = *in.settings;
  // Units above 2 use entry 2, which keeps the index within the per-unit scale and colour tables.
  const std::size_t unit = std::min<std::size_t>(g.force_unit, 2);
  const float s = st.arrow_scale[unit];
  const float full = st.force_full_scale[unit];
  ArrowGlyphs taxels;
  taxels.reserve(g.taxels.size());
  for (std::size_t i = 0; i < g.taxels.size(); ++i) {
    // Indexed without a check: the force list must be at least as long as the taxel list.
    // log_hand_frame compares the two sizes before it logs the pad.
    const Vec3& fi = in.forces[i];
    // A geometry may carry fewer orientations than taxels; a taxel without one gets the identity
    // rotation.
    const Quat q = i < g.orientations.size() ? g.orientations[i] : Quat{0, 0, 0, 1};
    // The force's z is negated before the taxel's own rotation is applied, so (1, 2, 3) enters the
    // rotation as (1, 2, -3). Doing it in the other order would flip the pad's z instead of the
    // taxel's.
    const Vec3 gi = rotate(q, {fi[0], fi[1], -fi[2]});
    // Length and colour are scaled apart: the arrow scale sets the length, while the colour is
    // picked from the unscaled magnitude against the full-scale value. Taxels with zero force are
    // appended too, to keep the cone count in step with the static indices.
    append_arrow_glyph(taxels, g.taxels[i], scaled(gi, s),
                       force_colour(norm(gi), full, st.force_colour_low, st.force_colour_mid,
                                    st.force_colour_high),
                       st.taxel_arrow_shaft_radius, st.taxel_arrow_cone_radius,
                       st.taxel_arrow_cone_length);
  }
  return v::components_of(cylinders_of(taxels), cone_vertices_of(taxels));
}

// The pad's row: its place, then its taxels' arrows.
std::vector<v::Component> pad_components(const PadInputs& in) {
  // Place and arrows go out as one row, so a pad's arrows cannot be shown with the pose of another
  // tick.
  auto out = pad_transform_components(in.pose);
  v::detail::append(out, taxel_arrow_components(in));
  return out;
}

// The pad's resultant arrow from its grid centre.
std::vector<v::Component> panel_resultant_components(const PadInputs& in) {
  const VizSettings& st = *in.settings;
  const Vec3& F = in.resultant;
  ArrowGlyphs resultant;
  // Uses the same z flip as the taxels but no orientation, since the resultant belongs to the pad
  // as a whole. The colour is judged against full-scale entry 2, whatever force unit the taxels
  // use.
  append_arrow_glyph(resultant, grid_centre_point(in.geometry->taxels),
                     scaled({F[0], F[1], -F[2]}, st.panel_resultant_scale),
                     force_colour(norm(F), st.force_full_scale[2], st.force_colour_low,
                                  st.force_colour_mid, st.force_colour_high),
                     st.panel_resultant_shaft_radius, st.panel_resultant_cone_radius,
                     st.panel_resultant_cone_length);
  return v::components_of(cylinders_of(resultant), cone_vertices_of(resultant));
}

// What the five hand resultant arrows are drawn from: per finger the arrow's start, vector and
// colour (zero and transparent without a matching frame), and the scalars when the tick has
// new tactile data.
struct ResultantInputs {
  std::shared_ptr<const VizSettings> settings;
  std::array<Vec3, 5> starts{};
  std::array<Vec3, 5> vectors{};
  std::array<v::Rgba, 5> colours{};
  // Empty when only the joints moved. The row then has no scalar component at all, which is why
  // log_hand_resultants keeps two row shapes.
  std::optional<std::vector<double>> scalars;
};

// The five resultant arrows, then the scalars when there are any.
std::vector<v::Component> hand_resultant_components(const ResultantInputs& in) {
  const VizSettings& st = *in.settings;
  ArrowGlyphs arrows;
  arrows.reserve(5);
  // Five arrows are appended even when some fingers have no data, because the static cone indices
  // at "viz/hand/resultants" are built for five.
  for (int f = 0; f < 5; ++f) {
    append_arrow_glyph(arrows, in.starts[f], in.vectors[f], in.colours[f],
                       st.resultant_shaft_radius, st.resultant_cone_radius,
                       st.resultant_cone_length);
  }
  auto comps = v::components_of(cylinders_of(arrows), cone_vertices_of(arrows));
  if (in.scalars) v::detail::append(comps, v::Scalars{*in.scalars}.components());
  return comps;
}

// The joint transforms of a tick: the hand's movable joints (checked once) and the positions.
struct JointInputs {
  // Shared with the scene's cache, so a tick's row adds just the 20 positions to what is already
  // held.
  std::shared_ptr<const HandScene::MovableJoints> joints;
  std::array<float, 20> positions{};
};

// The transform of each movable joint from its parent link to its child link.
std::vector<v::Component> joint_transform_components(const JointInputs& in) {
  const auto& joints = *in.joints;
  v::FrameTransforms3D chunk;
  chunk.translations.reserve(joints.origins.size());
  chunk.rotations.reserve(joints.origins.size());
  for (std::size_t i = 0; i < joints.origins.size(); ++i) {
    // The joint's fixed origin comes first and the turn about its axis second, so the turn happens
    // in the joint's own frame. position_index picks the angle: a joint with index 7 turns by
    // positions[7], whatever its place in this list. The scale from the decomposition is not used.
    const Decomposed d = decompose(mat4_mul(
        joints.origins[i], axis_angle(joints.axes[i], in.positions[joints.position_index[i]])));
    chunk.translations.push_back(d.translation);
    chunk.rotations.push_back(d.rotation);
  }
  chunk.parent_frames = joints.parents;
  chunk.child_frames = joints.children;
  return chunk.components();
}

// The compute function is a template argument, so the pad row and the panel resultant row are
// distinct types that read the same PadInputs.
template <std::vector<v::Component> (*Compute)(const PadInputs&)>
using DeferredPadRow = DeferredRow<PadInputs, Compute>;

}  // namespace

// Gives the transform from the pad's frame to "viz/hand". The finger index must be 0 to 4; a model
// without a sensor pose for that finger is an error.
VizResult<Mat4> pad_pose(const HandSceneModel& model, int finger, const FingertipGeometry& g) {
  const auto& tip = model.tip_sensor_poses[finger];
  if (!tip) {
    return fail(VizError{
        fmt::format("hand model is missing {} tip sensor transform", kFingerNames[finger])});
  }
  // Read from right to left for a point on the pad: the geometry's placement, then the tip
  // sensor's pose in the model, then the half turn into "viz/hand". Swapping factors would move
  // the pad off the fingertip.
  return mat4_mul(mat4_mul(half_turn_x(), *tip), g.placement);
}

// Gives the space a pad's arrows are expected to reach: the taxels, followed by four points below
// each taxel, so n taxels yield 5n points. The offsets go towards -z, the side to which a positive
// force z is drawn when the taxel has no rotation.
std::vector<Vec3> pad_bounds(const VizSettings& s, const FingertipGeometry& g) {
  std::vector<Vec3> out = g.taxels;
  const float d = s.bounds_depth;
  const float k = s.arrow_scale[0];
  const Vec3 corners[4] = {{0.24f * d, 0.18f * d, -d},
                           {0.24f * d, -0.18f * d, -d},
                           {-0.24f * d, 0.18f * d, -d},
                           {-0.24f * d, -0.18f * d, -d}};
  for (const auto& p : g.taxels) {
    // With a bounds depth of 10 and an arrow scale of 0.5, the corners lie at x = 1.2 or -1.2, y =
    // 0.9 or -0.9 and z = -5 from the taxel.
    for (const auto& c : corners) out.push_back(add(p, scaled(c, k)));
  }
  return out;
}

// Chooses the eyes so that pads of different size fill their views alike. The first finger with
// geometry is the reference; the others get its eye, scaled by the ratio of their extents and
// moved to their own centre. The work is done in coordinates multiplied by pad_view_axes, and the
// last loop multiplies the results by the same axes.
std::array<EyeRecord, 5> fingertip_view_eyes(const VizSettings& s, const FingerGeometry& geometry) {
  const EyeRecord def{s.pad_eye_position, s.pad_eye_target, s.pad_eye_up, s.pad_eye_speed};
  std::array<EyeRecord, 5> eyes;
  // A finger without geometry, or with an empty envelope, keeps this default eye.
  eyes.fill(def);
  std::array<std::vector<Vec3>, 5> envelopes;
  int reference = -1;
  for (int f = 0; f < 5; ++f) {
    if (!geometry[f]) continue;
    for (const auto& p : pad_bounds(s, *geometry[f]))
      envelopes[f].push_back(mul(p, s.pad_view_axes));
    if (reference < 0) reference = f;
  }
  // Returns the middle of the bounding box, not the mean of the points, so a dense cluster of
  // taxels does not pull it aside. The list must not be empty, as front() is read first.
  auto centre = [](const std::vector<Vec3>& pts) {
    Vec3 lo = pts.front(), hi = pts.front();
    for (const auto& p : pts) {
      for (int i = 0; i < 3; ++i) {
        lo[i] = std::min(lo[i], p[i]);
        hi[i] = std::max(hi[i], p[i]);
      }
    }
    return scaled(add(lo, hi), 0.5f);
  };
  // Without a reference, or with one that has no taxels, there is nothing to measure against, and
  // all five eyes stay at the default.
  if (reference >= 0 && !envelopes[reference].empty()) {
    const Vec3 c_ref = centre(envelopes[reference]);
    EyeRecord e_ref = def;
    // When the thumb is the reference, the default eye is used as it stands. For another finger it
    // is moved to look at that pad's centre, with the default's distance and direction kept.
    if (reference != 0)
      e_ref = {add(c_ref, sub(def.position, def.target)), c_ref, def.up, def.speed};
    // Builds the view's right and up directions, along which sizes are compared. The default eye
    // must not sit on its target, nor look along its up vector, or these directions become NaN.
    const Vec3 fwd = normalised(sub(def.target, def.position));
    const Vec3 right = normalised(cross(fwd, def.up));
    // Derived again from right and fwd, because the configured up need not be perpendicular to the
    // line of sight.
    const Vec3 up = normalised(cross(right, fwd));
    auto extent = [](const std::vector<Vec3>& pts, const Vec3& axis) {
      // Starts as an inverted range, so the first point sets both ends. The result is the length
      // of the points' shadow on the axis.
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      for (const auto& p : pts) {
        lo = std::min(lo, dot(p, axis));
        hi = std::max(hi, dot(p, axis));
      }
      return hi - lo;
    };
    const float w_ref = extent(envelopes[reference], right);
    const float h_ref = extent(envelopes[reference], up);
    for (int f = 0; f < 5; ++f) {
      if (!geometry[f] || envelopes[f].empty()) continue;
      if (f == reference) {
        eyes[f] = e_ref;
        continue;
      }
      const Vec3 c = centre(envelopes[f]);
      // The larger of the height and width ratios wins, so the pad fits both ways. With a
      // reference 20 high and 10 wide, a pad 10 high and 6 wide has ratios 0.5 and 0.6, and its
      // eye stands at 0.6 times the reference distance.
      float k = extent(envelopes[f], up) / h_ref;
      const float kw = extent(envelopes[f], right) / w_ref;
      // If both heights are zero, 0 / 0 gives NaN, which would lose the comparison; the width
      // ratio is taken then.
      if (kw > k || std::isnan(k)) k = kw;
      // Position and target are scaled as offsets from the reference centre and then attached to
      // this pad's centre. The speed shrinks or grows by the same factor, so movement feels alike
      // relative to the pad's size.
      eyes[f] = {add(scaled(sub(e_ref.position, c_ref), k), c),
                 add(scaled(sub(e_ref.target, c_ref), k), c), e_ref.up, e_ref.speed * k};
    }
  }
  // Returns to the pad's own coordinates. For axis entries of 1 or -1 a second multiplication
  // undoes the first; default eyes pass through here as well, since the settings give them in the
  // flipped coordinates.
  for (auto& e : eyes) {
    e.position = mul(e.position, s.pad_view_axes);
    e.target = mul(e.target, s.pad_view_axes);
    e.up = mul(e.up, s.pad_view_axes);
  }
  return eyes;
}

namespace {

VizError layout_error(const VizError& cause) {
  return VizError{"failed to configure the visualization layout: " + cause.message};
}

// Gives a new id on each call, so callers keep the resulting path in a variable and reuse it when
// a container or override has to refer to the same view.
std::string fresh_id() { return base::uuid_hyphenated(base::random_uuid_v4()); }

// Logs a view record and its properties below the view's path. The first call that fails ends the
// sequence and its error is returned.
VizResult<> log_layout_view(v::RecordingStream& layout, const std::string& path,
                            v::ViewClass view_class, const std::string& name,
                            const std::string& origin, const std::optional<EyeRecord>& eye,
                            const VizSettings& s) {
  if (auto r = layout.log(path, v::ViewRecord{view_class, name, origin}.components()); !r) return r;
  // The filter takes in the origin entity and everything below it, so a pad's view also receives
  // its taxels, bounds and resultant.
  if (auto r = layout.log(v::view_property_path(path, v::kViewContentsProperty),
                          v::ViewContents{{"$origin/**"}}.components());
      !r) {
    return r;
  }
  // A view without an eye, as the force chart is, stops here: background and grid are logged for
  // the 3D views alone.
  if (!eye) return {};
  const v::EyeControls controls{eye->position, eye->target, eye->up, double(eye->speed),
                                s.eye_spin_speed};
  if (auto r =
          layout.log(v::view_property_path(path, v::kEyeControlsProperty), controls.components());
      !r) {
    return r;
  }
  if (auto r = layout.log(v::view_property_path(path, v::kBackgroundProperty),
                          v::Background{s.background_colour}.components());
      !r) {
    return r;
  }
  return layout.log(v::view_property_path(path, v::kLineGridProperty),
                    v::LineGrid{s.grid_visible}.components());
}

// Sets which visualizers draw one entity in one view. The override path names both, so the same
// pad can be drawn differently in the pose view and in its fingertip view.
VizResult<> override_visualizers(v::RecordingStream& layout, const std::string& view,
                                 const std::string& entity, std::vector<std::string> visualizers) {
  return layout.log(v::view_override_path(view, entity),
                    v::VisualizerOverrides{std::move(visualizers)}.components());
}

struct FingertipView {
  std::string name, origin;
  EyeRecord eye;
};

// The five fingertip views of a tactile hand, thumb to pinky; none without tactile data.
std::vector<FingertipView> fingertip_views(const VizSettings& s, bool tactile,
                                           const FingerGeometry& geometry) {
  std::vector<FingertipView> fingertips;
  // The empty list doubles as the sign for "no tactile data": hand_layout picks the pose-only
  // layout from it. With tactile data there are five entries, also for fingers without geometry.
  if (!tactile) return fingertips;
  const auto eyes = fingertip_view_eyes(s, geometry);
  for (int f = 0; f < 5; ++f) {
    fingertips.push_back({fmt::format("{} fingertip", kFingerTitles[f]), pad_path(f), eyes[f]});
  }
  return fingertips;
}

// The chart window in nanoseconds, refused when the viewer's 64-bit times cannot hold it.
VizResult<std::int64_t> chart_window_ns(const VizSettings& s) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Tests seconds * 1e9 + nanos against the 64-bit maximum in a rearranged form that cannot
  // overflow itself. 9,223,372,036 seconds pass with 0 nanos but are refused with 900,000,000.
  if (s.chart_window.seconds > (kMax - s.chart_window.nanos) / 1'000'000'000) {
    return fail(VizError{"the chart window is too large for the viewer's 64-bit nanosecond times"});
  }
  return static_cast<std::int64_t>(s.chart_window.seconds * 1'000'000'000 + s.chart_window.nanos);
}

// The pose view's eye; a left hand is seen from the other side.
EyeRecord pose_view_eye(const VizSettings& s, int side) {
  EyeRecord eye{s.pose_eye_position, s.pose_eye_target, s.pose_eye_up, s.pose_eye_speed};
  // Side 0 is the left hand. Position and target are both mirrored in y, which mirrors the line of
  // sight; mirroring one alone would turn the view off the hand.
  if (side == 0) {
    eye.position[1] = -eye.position[1];
    eye.target[1] = -eye.target[1];
  }
  return eye;
}

std::vector<std::string> cylinders_and_mesh() {
  return {std::string(v::kCylindersVisualizer), std::string(v::kMeshVisualizer)};
}

// Without tactile data: one container that holds the pose view.
VizResult<std::string> log_pose_only_root(v::RecordingStream& ls, const std::string& pose) {
  std::string root = v::container_path(fresh_id());
  if (auto r = ls.log(
          root,
          v::ContainerRecord{
              v::ContainerKind::Vertical, "Ovix Zede 2 pose visualization", {pose}, {}, {}, {}}
              .components());
      !r) {
    return fail(r.error());
  }
  return root;
}

// The pose view draws the pads' arrows and not their resultants.
VizResult<> log_pose_overrides(v::RecordingStream& ls, const std::string& pose,
                               const std::vector<FingertipView>& fingertips) {
  for (const auto& ft : fingertips) {
    if (auto r = override_visualizers(ls, pose, ft.origin, cylinders_and_mesh()); !r) return r;
    if (auto r = override_visualizers(ls, pose, ft.origin + "/panel_resultant", {}); !r) return r;
  }
  return {};
}

// The resultant force chart over the last `window` nanoseconds of sensor time.
VizResult<std::string> log_force_chart(v::RecordingStream& ls, const VizSettings& s,
                                       std::int64_t window) {
  const std::string chart = v::view_path(fresh_id());
  if (auto r =
          log_layout_view(ls, chart, v::ViewClass::TimeSeries, "Finger resultant force |F| (N)",
                          "viz/hand/resultants", std::nullopt, s);
      !r) {
    return fail(r.error());
  }
  // The range runs from -window to 0 on the timeline that log_hand_frame sets: 30 seconds become
  // -30,000,000,000 to 0.
  if (auto r = ls.log(v::view_property_path(chart, v::kVisibleTimeRangesProperty),
                      v::VisibleTimeRange{"sensor_time", -window, 0}.components());
      !r) {
    return fail(r.error());
  }
  // The axis takes the same bounds as the data range above; change the two together, or the chart
  // shows empty space or cuts off data.
  if (auto r = ls.log(v::view_property_path(chart, v::kTimeAxisProperty),
                      v::TimeAxis{false, -window, 0, true}.components());
      !r) {
    return fail(r.error());
  }
  return chart;
}

// One view per fingertip, drawing the pad's arrows and its resultant.
VizResult<std::vector<std::string>> log_fingertip_views(
    v::RecordingStream& ls, const VizSettings& s, const std::vector<FingertipView>& fingertips) {
  // Kept in finger order, which is the order the grid container receives them in.
  std::vector<std::string> views;
  for (const auto& ft : fingertips) {
    const std::string path = v::view_path(fresh_id());
    if (auto r = log_layout_view(ls, path, v::ViewClass::Spatial3D, ft.name, ft.origin, ft.eye, s);
        !r) {
      return fail(r.error());
    }
    if (auto r = override_visualizers(ls, path, ft.origin, cylinders_and_mesh()); !r)
      return fail(r.error());
    if (auto r =
            override_visualizers(ls, path, ft.origin + "/panel_resultant", cylinders_and_mesh());
        !r) {
      return fail(r.error());
    }
    views.push_back(path);
  }
  return views;
}

// The live layout's containers: pose and chart side by side above the grid of fingertip views.
VizResult<std::string> log_live_containers(v::RecordingStream& ls, const VizSettings& s,
                                           const std::string& pose, const std::string& chart,
                                           const std::vector<std::string>& views) {
  // The ids are made before the records because the outer container names the two inner ones as
  // its contents.
  const std::string history = v::container_path(fresh_id());
  const std::string grid = v::container_path(fresh_id());
  std::string root = v::container_path(fresh_id());
  const v::ContainerRecord records[] = {
      {v::ContainerKind::Horizontal,
       "Hand and force history",
       {pose, chart},
       {s.history_column_shares[0], s.history_column_shares[1]},
       {},
       {}},
      {v::ContainerKind::Grid,
       "Five-finger tactile",
       views,
       std::vector<float>(views.size(), 1.0f),
       {},
       static_cast<std::uint32_t>(views.size())},
      {v::ContainerKind::Vertical,
       "Ovix Zede 2 live visualization",
       {history, grid},
       {},
       {s.live_row_shares[0], s.live_row_shares[1]},
       {}},
  };
  // Runs parallel to records: paths[i] is where records[i] is logged, so both lists must keep the
  // same order.
  const std::string paths[] = {history, grid, root};
  for (int i = 0; i < 3; ++i) {
    if (auto r = ls.log(paths[i], records[i].components()); !r) return fail(r.error());
  }
  return root;
}

// With tactile data: the pose view's overrides, the chart, the fingertip views and their
// containers; returns the root container.
VizResult<std::string> log_tactile_layout(v::RecordingStream& ls, const VizSettings& s,
                                          const std::string& pose,
                                          const std::vector<FingertipView>& fingertips,
                                          std::int64_t window) {
  // Chart and fingertip views come before the containers, which need their paths.
  if (auto r = log_pose_overrides(ls, pose, fingertips); !r) return fail(r.error());
  auto chart = log_force_chart(ls, s, window);
  if (!chart) return fail(chart.error());
  auto views = log_fingertip_views(ls, s, fingertips);
  if (!views) return fail(views.error());
  return log_live_containers(ls, s, pose, *chart, *views);
}

// The viewport on `root` and the three panels, the time panel on sensor time.
VizResult<> log_viewport_and_panels(v::RecordingStream& ls, const std::string& root) {
  if (auto r = ls.log("viewport", v::ViewportRecord{root, false, false}.components()); !r) return r;
  for (const char* panel : {"blueprint_panel", "selection_panel"}) {
    if (auto r = ls.log(panel, v::PanelRecord{}.components()); !r) return r;
  }
  return ls.log("time_panel", v::PanelRecord{"expanded", "sensor_time"}.components());
}

// The layout's messages followed by the command that makes its store active and default.
VizResult<std::vector<v::LayoutMessage>> activated_messages(v::LayoutStream& layout) {
  // The store id is read from the first message, hence the test for an empty list. The activation
  // is appended last, so the store's contents precede the command that shows it.
  auto messages = layout.take_messages();
  if (messages.empty()) return fail(VizError{"the visualization layout produced no messages"});
  v::LayoutMessage activate;
  activate.kind = v::LayoutMessage::Kind::Activate;
  activate.store_id = messages.front().store_id;
  activate.make_active = true;
  activate.make_default = true;
  messages.push_back(std::move(activate));
  return messages;
}

// Builds the layout in a stream of its own and hands it to the main stream in one call at the end.
// An error on the way therefore leaves no half-built layout in the main stream.
VizResult<> hand_layout(v::RecordingStream& main, const VizSettings& s, int side, bool tactile,
                        const FingerGeometry& geometry) {
  const std::vector<FingertipView> fingertips = fingertip_views(s, tactile, geometry);
  // Checked before anything is logged, and also without tactile data, so a chart window that is
  // too large fails a pose-only layout too.
  auto window = chart_window_ns(s);
  if (!window) return fail(window.error());
  v::LayoutStream layout(main.info().application_id);
  auto& ls = layout.stream();
  const std::string pose = v::view_path(fresh_id());
  const std::string pose_name =
      fingertips.empty() ? "Ovix Zede 2 | Pose" : "Ovix Zede 2 | Pose | Taxels | Resultants";
  if (auto r = log_layout_view(ls, pose, v::ViewClass::Spatial3D, pose_name, "viz/hand",
                               pose_view_eye(s, side), s);
      !r) {
    return r;
  }
  auto root = fingertips.empty() ? log_pose_only_root(ls, pose)
                                 : log_tactile_layout(ls, s, pose, fingertips, *window);
  if (!root) return fail(root.error());
  if (auto r = log_viewport_and_panels(ls, *root); !r) return r;
  auto messages = activated_messages(layout);
  if (!messages) return fail(messages.error());
  return main.send_layout(std::move(*messages));
}

}  // namespace

VizResult<> send_hand_layout(v::RecordingStream& main, const VizSettings& settings, int side,
                             bool tactile, const FingerGeometry& geometry) {
  if (auto r = hand_layout(main, settings, side, tactile, geometry); !r)
    return fail(layout_error(r.error()));
  return {};
}

// shared_settings_ is copied from settings_, and members are initialised in the order of their
// declaration, so settings_ has to be declared first. Deferred rows hold the shared copy; later
// changes to settings_ would not reach them.
HandScene::HandScene(v::RecordingStream& stream, VizSettings settings, bool tactile)
    : stream_(stream),
      settings_(std::move(settings)),
      shared_settings_(std::make_shared<const VizSettings>(settings_)),
      tactile_(tactile) {}

// frames[i] names the parent and child of transforms[i], so frames must be at least as long as
// transforms. Scale is left out of the logged transforms.
VizResult<> HandScene::log_static_frame_transforms(
    const std::string& path, const std::vector<std::array<std::string, 2>>& frames,
    const std::vector<Mat4>& transforms) {
  v::FrameTransforms3D chunk;
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const Decomposed d = decompose(transforms[i]);
    chunk.translations.push_back(d.translation);
    chunk.rotations.push_back(d.rotation);
    chunk.parent_frames.push_back(frames[i][0]);
    chunk.child_frames.push_back(frames[i][1]);
  }
  return stream_.log_static_archetypes(path, chunk);
}

// Logs what stays constant for a pad while its geometry does: axes, cone indices for its taxel
// count, indices for its single resultant arrow, and the taxel points. log_hand_frame calls it
// again when the geometry changes, since a new taxel count needs new indices.
VizResult<> HandScene::log_taxel_setup(int finger, const FingertipGeometry& g) {
  const std::string& path = pad_path(finger);
  auto cones = cone_indices_mesh(g.taxels.size());
  if (!cones) return fail(cones.error());
  if (auto r = stream_.log_static_archetypes(path, v::ViewCoordinates{"RUB"}, *cones); !r) return r;
  auto one = cone_indices_mesh(1);
  if (!one) return fail(one.error());
  if (auto r = stream_.log_static_archetypes(panel_resultant_path(finger), *one); !r) return r;
  v::Points3D taxels;
  taxels.positions = g.taxels;
  taxels.colors.assign(g.taxels.size(), settings_.taxel_point_colour);
  taxels.radii.assign(g.taxels.size(), settings_.taxel_point_radius);
  return stream_.log_static_archetypes(path + "/taxels", taxels);
}

// Logs the points of pad_bounds with zero radius and full transparency: they are not visible
// themselves, but give the entity data that spans the arrows' reach.
VizResult<> HandScene::log_pad_bounds(int finger, const FingertipGeometry& g) {
  v::Points3D bounds;
  bounds.positions = pad_bounds(settings_, g);
  bounds.colors.assign(bounds.positions.size(), v::Rgba{0, 0, 0, 0});
  bounds.radii.assign(bounds.positions.size(), 0.0f);
  return stream_.log_static_archetypes(pad_path(finger) + "/bounds", bounds);
}

VizResult<> HandScene::log_static_content(const HandSceneModel& model,
                                          const FingerGeometry& geometry) {
  if (auto r = stream_.log_static_archetypes("viz/hand", v::ViewCoordinates{"RFU"}); !r) return r;
  if (auto r = stream_.log_static_archetypes("viz/hand/model", v::CoordinateFrame{model.root_link});
      !r) {
    return r;
  }
  // The first pair ties the model's root link to the "viz/hand" entity; without it the joint
  // frames would have no link to the pads.
  std::vector<std::array<std::string, 2>> frames{{"tf#/viz/hand", model.root_link}};
  std::vector<Mat4> transforms{half_turn_x()};
  for (const auto& j : model.joints) {
    // Other joint types are refused, as a joint's motion is computed solely as a turn about an
    // axis. Movable joints also get their rest origin here, while log_joint_transforms logs their
    // turned pose under another path.
    if (j.type != UrdfJoint::Type::Revolute && j.type != UrdfJoint::Type::Continuous &&
        j.type != UrdfJoint::Type::Fixed) {
      return fail(VizError{fmt::format("embedded hand joint {} uses an unsupported type", j.name)});
    }
    frames.push_back({j.parent, j.child});
    transforms.push_back(j.origin);
  }
  if (auto r = log_static_frame_transforms("viz/hand/model/static_transforms", frames, transforms);
      !r) {
    return r;
  }
  for (const auto& visual : model.visuals) {
    const Decomposed d = decompose(visual.transform);
    if (auto r = stream_.log_static_archetypes(
            visual.entity_path, v::Asset3D{visual.stl, "model/stl", settings_.mesh_albedo},
            v::InstancePoses3D{{d.translation}, {d.rotation}, {d.scale}},
            v::CoordinateFrame{visual.link});
        !r) {
      return r;
    }
  }
  // Remembers which geometry is set up now, so the first tick does not log it again. The flag
  // tells a missing geometry from one whose digest happens to be 0.
  for (int f = 0; f < 5; ++f)
    logged_geometry_[f] = {geometry[f].has_value(), geometry[f] ? geometry[f]->digest : 0};
  if (!tactile_) return {};
  for (int f = 0; f < 5; ++f) {
    if (geometry[f]) {
      if (auto r = log_taxel_setup(f, *geometry[f]); !r) return r;
    }
  }
  // Names, colours and widths follow finger order, the same order in which log_hand_resultants
  // fills the scalars.
  v::SeriesLines series;
  for (int f = 0; f < 5; ++f) {
    series.names.push_back(fmt::format("{} |F|", kFingerTitles[f]));
    series.colors.push_back(settings_.finger_colours[f]);
    series.widths.push_back(settings_.series_width);
  }
  auto five = cone_indices_mesh(5);
  if (!five) return fail(five.error());
  if (auto r = stream_.log_static_archetypes("viz/hand/resultants", series, *five); !r) return r;
  for (int f = 0; f < 5; ++f) {
    if (geometry[f]) {
      if (auto r = log_pad_bounds(f, *geometry[f]); !r) return r;
    }
  }
  return {};
}

// Rebuilds the five arrows from the whole state, fingers with unchanged data included, because
// they share one row. with_scalars is false when the hand moved without new tactile data: the
// arrows follow the hand, but the chart gets no repeated point.
VizResult<> HandScene::log_hand_resultants(const HandFrameState& state, bool with_scalars) {
  auto inputs = std::make_shared<ResultantInputs>();
  inputs->settings = shared_settings_;
  std::vector<double> scalars;
  const float s = settings_.arrow_scale[2];
  for (int f = 0; f < 5; ++f) {
    const auto& g = state.geometry[f];
    // A finger without a matching frame reports NaN instead of 0, so it is not mistaken for a
    // measured zero force, and the list keeps its five entries.
    double scalar = std::numeric_limits<double>::quiet_NaN();
    if (g) {
      auto m = pad_pose(*state.model, f, *g);
      if (!m) return fail(m.error());
      inputs->starts[f] = transform_point(*m, grid_centre_point(g->taxels));
      const auto& frame = state.frames[f];
      // A frame with another digest was measured on a different geometry. Its finger keeps the
      // zero vector and the transparent colour, with the arrow's start still set.
      if (frame && frame->digest == g->digest) {
        const Vec3& F = frame->resultant;
        // The z flip belongs to the pad's frame, so it is applied before the pose takes the vector
        // to "viz/hand".
        inputs->vectors[f] = transform_vector(*m, {s * F[0], s * F[1], -s * F[2]});
        inputs->colours[f] =
            force_colour(norm(F), settings_.force_full_scale[2], settings_.force_colour_low,
                         settings_.force_colour_mid, settings_.force_colour_high);
        scalar = norm(F);
      }
    }
    scalars.push_back(scalar);
  }
  if (with_scalars) inputs->scalars = std::move(scalars);
  // The first row of each kind computes its components once, for their shape.
  auto& shape = resultant_row_shapes_[with_scalars ? 1 : 0];
  // Rows with and without scalars hold different components, so each kind has its own slot. This
  // must run before the inputs are moved into the row below.
  if (!shape)
    shape = std::make_shared<const std::vector<v::Component>>(hand_resultant_components(*inputs));
  return stream_.log_deferred(
      "viz/hand/resultants", {},
      std::make_shared<const DeferredRow<ResultantInputs, hand_resultant_components>>(
          shape, std::move(inputs)));
}

std::shared_ptr<const std::vector<v::Component>> HandScene::PadShapes::of(
    std::size_t taxels, const std::vector<v::Component>& computed) {
  // Looking up a missing count creates an empty slot, which the next line fills. Once filled, a
  // slot ignores later values for the same count.
  auto& slot = by_count[taxels];
  if (!slot) slot = std::make_shared<const std::vector<v::Component>>(computed);
  return slot;
}

VizResult<> HandScene::log_pad_arrows(int finger, const FingertipGeometry& g,
                                      const FingertipFrame& frame, const Mat4& pose) {
  // The pad's geometry is copied once and reused while it stays equal, so a tick does not copy the
  // taxel list. A change makes a new object instead of editing the old one, which earlier rows may
  // still hold. The placement is not compared, because it reaches the row through the pose.
  auto& shared = pad_geometry_[finger];
  if (!shared || shared->digest != g.digest || shared->taxels != g.taxels ||
      shared->orientations != g.orientations || shared->force_unit != g.force_unit) {
    shared = std::make_shared<const FingertipGeometry>(g);
  }
  auto inputs = std::make_shared<PadInputs>();
  inputs->pose = pose;
  inputs->geometry = shared;
  inputs->settings = shared_settings_;
  inputs->forces = frame.forces;
  inputs->resultant = frame.resultant;
  // The first pad of a taxel count computes its row once, for its shape.
  const std::size_t n = g.taxels.size();
  // The test stands outside of() because the argument would be computed before the call: without
  // it each tick would build the full row just to discard it.
  if (!taxel_shapes_.by_count.contains(n)) taxel_shapes_.of(n, pad_components(*inputs));
  // The resultant is one arrow for a pad of whatever size, so its shape is stored under count 1
  // and shared by all five fingers.
  if (!resultant_shapes_.by_count.contains(1))
    resultant_shapes_.of(1, panel_resultant_components(*inputs));
  // Both rows use the same inputs object; this one takes a copy of the pointer, and the last one
  // may then move it.
  if (auto r = stream_.log_deferred(pad_path(finger), {},
                                    std::make_shared<const DeferredPadRow<pad_components>>(
                                        taxel_shapes_.by_count[n], inputs));
      !r) {
    return r;
  }
  return stream_.log_deferred(panel_resultant_path(finger), {},
                              std::make_shared<const DeferredPadRow<panel_resultant_components>>(
                                  resultant_shapes_.by_count[1], std::move(inputs)));
}

// Used when the hand moved but the pad's data did not change. The arrows are expressed in the
// pad's frame, so a new place is enough to carry them along.
VizResult<> HandScene::log_pad_transform(int finger, const Mat4& pose) {
  // The shape does not depend on the pose, so a single cached row serves the five fingers.
  if (!pad_transform_shape_) {
    pad_transform_shape_ =
        std::make_shared<const std::vector<v::Component>>(pad_transform_components(pose));
  }
  return stream_.log_deferred(pad_path(finger), {},
                              std::make_shared<const DeferredRow<Mat4, pad_transform_components>>(
                                  pad_transform_shape_, std::make_shared<const Mat4>(pose)));
}

VizResult<std::shared_ptr<const HandScene::MovableJoints>> HandScene::movable_joints(
    const HandSceneModel& model) {
  // The cache is keyed by the model's address. Positions are read anew on each tick, but origins,
  // axes and names are not: a model edited in place would keep its old ones.
  if (movable_joints_ && movable_joints_for_ == &model) return movable_joints_;
  auto joints = std::make_shared<MovableJoints>();
  for (const auto& j : model.joints) {
    auto it = model.joint_table.find(j.name);
    // Joints missing from the table have no position to read and keep just their static transform.
    if (it == model.joint_table.end()) continue;
    const float len2 = dot(j.axis, j.axis);
    // Written as a negated comparison so that a NaN length fails too. Axes shorter than about
    // 0.000345 are refused, as the division below would magnify their rounding error.
    if (!vec3_is_finite(j.axis) || !(len2 > 1.1920929e-7f)) {
      return fail(VizError{fmt::format("embedded hand joint {} has an invalid axis", j.name)});
    }
    joints->origins.push_back(j.origin);
    // Makes the axis unit length: (0, 0, 2) has a squared length of 4 and becomes (0, 0, 1).
    joints->axes.push_back(scaled(j.axis, 1.0f / std::sqrt(len2)));
    joints->position_index.push_back(static_cast<std::size_t>(it->second));
    joints->parents.push_back(j.parent);
    joints->children.push_back(j.child);
  }
  // The count must equal the size of the position array that JointInputs carries.
  if (joints->origins.size() != 20) {
    return fail(VizError{fmt::format("hand model produced {} dynamic joints instead of {}",
                                     joints->origins.size(), 20)});
  }
  // Stored after the checks have passed, so a model that fails leaves the previous cache as it
  // was.
  movable_joints_ = std::move(joints);
  movable_joints_for_ = &model;
  return movable_joints_;
}

VizResult<> HandScene::log_joint_transforms(const HandSceneModel& model) {
  auto joints = movable_joints(model);
  if (!joints) return fail(joints.error());
  auto inputs = std::make_shared<JointInputs>();
  inputs->joints = std::move(*joints);
  inputs->positions = model.positions;
  // The names of the frames are the model's: the first row's components are the shape of all.
  if (!joint_row_shape_ || joint_row_shape_for_ != inputs->joints) {
    joint_row_shape_ =
        std::make_shared<const std::vector<v::Component>>(joint_transform_components(*inputs));
    joint_row_shape_for_ = inputs->joints;
  }
  return stream_.log_deferred(
      "viz/hand/transforms", {},
      std::make_shared<const DeferredRow<JointInputs, joint_transform_components>>(
          joint_row_shape_, std::move(inputs)));
}

// Logs one tick. Work is skipped when the joint count, a pad's geometry or its digest and sequence
// number match what was last logged; these records are updated after a successful call, so a
// failed part is tried again on the next tick.
VizResult<> HandScene::log_hand_frame(const HandFrameState& state) {
  const HandSceneModel& model = *state.model;
  // Sensor time.
  bool carries = state.last_joint_timestamp_us != 0;
  for (const auto& f : state.frames) carries = carries || (f && f->timestamp_us != 0);
  std::uint64_t elapsed = 0;
  // The first tick with data becomes time zero. If that was at 5,000,000 us, a tick at 5,250,000
  // us has 250,000 us elapsed and is logged at 250,000,000 ns. Earlier ticks, and a clock that
  // runs backwards past the start, give 0.
  if (carries && !first_sensor_time_) {
    first_sensor_time_ = state.timestamp_us;
  } else if (first_sensor_time_ && state.timestamp_us > *first_sensor_time_) {
    elapsed = state.timestamp_us - *first_sensor_time_;
  }
  // Set before the first row of the tick, so that the rows below carry this time.
  stream_.set_duration_nanos("sensor_time", sensor_time_ns(elapsed));

  // Joints.
  const bool joints_changed =
      !logged_joint_count_ || *logged_joint_count_ != state.joint_frame_count;
  if (joints_changed) {
    if (auto r = log_joint_transforms(model); !r) return r;
    logged_joint_count_ = state.joint_frame_count;
  }

  bool new_data = false;
  bool refreshed = false;
  for (int f = 0; f < 5; ++f) {
    const auto& g = state.geometry[f];
    const std::pair<bool, std::uint32_t> now{g.has_value(), g ? g->digest : 0};
    // New or changed geometry gets its static set-up first, since the arrows logged further down
    // rely on its cone indices.
    if (now != logged_geometry_[f] && g) {
      if (auto r = log_taxel_setup(f, *g); !r) return r;
      if (auto r = log_pad_bounds(f, *g); !r) return r;
    }
    // Recorded also when the geometry has gone, so that the same one is set up again if it
    // returns.
    logged_geometry_[f] = now;
    const auto& frame = state.frames[f];
    if (!g || !frame || frame->digest != g->digest) continue;
    const std::pair<std::uint32_t, std::uint32_t> data{frame->digest, frame->seq};
    // Equal digest and sequence number mean this frame is already logged. Its pad is then moved if
    // the joints moved, and left alone otherwise.
    if (logged_data_[f] == data) {
      if (joints_changed) {
        auto m = pad_pose(model, f, *g);
        if (!m) return fail(m.error());
        if (auto r = log_pad_transform(f, *m); !r) return r;
        refreshed = true;
      }
      continue;
    }
    // Guards the unchecked force index in taxel_arrow_components.
    if (frame->forces.size() != g->taxels.size()) {
      return fail(VizError{
          fmt::format("{} geometry/frame count changed after validation", kFingerNames[f])});
    }
    auto m = pad_pose(model, f, *g);
    if (!m) return fail(m.error());
    if (auto r = log_pad_arrows(f, *g, *frame, *m); !r) return r;
    logged_data_[f] = data;
    new_data = true;
  }
  // Called after the loop so that several fingers with new data cause one resultant row, not one
  // each.
  if (new_data) return log_hand_resultants(state, true);
  // Needs both flags: joints that move while no pad has matching data leave no arrow to update.
  if (joints_changed && refreshed) return log_hand_resultants(state, false);
  return {};
}

VizResult<HandSceneRun> start_hand_scene(std::string_view serial_number, ViewerOptions options,
                                         const VizSettings& settings, const HandSceneModel& model,
                                         const FingerGeometry& geometry, bool tactile) {
  // options is the function's own copy, so the caller's fields are not changed by the values set
  // here and below.
  options.recording_name = fmt::format("Ovix Zede 2 {}", serial_number);
  options.history_budget = settings.history_budget;
  options.batching.flush_interval = std::chrono::seconds(settings.flush_interval.seconds) +
                                    std::chrono::nanoseconds(settings.flush_interval.nanos);
  // Batches are bounded by bytes, 2,097,152 of them, and by time. The row trigger is set to the
  // largest value, so it is out of reach in practice.
  options.batching.flush_bytes = 2 * 1024 * 1024;
  options.batching.flush_rows = std::numeric_limits<std::uint64_t>::max();
  options.batching.max_rows_per_batch = 8192;
  std::unique_ptr<HandScene> scene;
  // The scene needs the viewer's stream and can be made no earlier than here. Static content goes
  // out before the layout that refers to its entities, and an error from either is returned to
  // start_viewer.
  auto viewer = start_viewer(options, [&](v::RecordingStream& s) -> VizResult<> {
    scene = std::make_unique<HandScene>(s, settings, tactile);
    if (auto r = scene->log_static_content(model, geometry); !r) return r;
    return send_hand_layout(s, settings, model.side, tactile, geometry);
  });
  if (!viewer) return fail(viewer.error());
  return HandSceneRun{std::move(*viewer), std::move(scene)};
}

// Returns the negation of what flush reports. With no viewer or stream there is nothing to flush,
// and the result is false, as after a flush that returned true.
bool flush_scene(HandSceneRun& run, const VizSettings& settings) {
  if (!run.viewer || !run.viewer->stream) return false;
  const auto timeout = std::chrono::seconds(settings.shutdown_flush_timeout.seconds) +
                       std::chrono::nanoseconds(settings.shutdown_flush_timeout.nanos);
  return !run.viewer->stream->flush(timeout);
}

}  // namespace ovix::cli::viz

#pragma once

// The archetypes a scene logs: bundles of components that the viewer draws together. Each has
// `components()`, which gives its columns named "Archetype:field" (web/viewer/STREAM.md lists
// them and how the viewer reads them). Optional fields that are empty are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "viz/component.hpp"
#include "viz/types.hpp"

namespace ovix::viz {

/// Axis directions of an entity's space, e.g. "RFU" (X right, Y forward, Z up) or "RUB".
struct ViewCoordinates {
  std::string xyz;
  std::vector<Component> components() const;
};

/// A 3-D transform of the entity relative to its parent (parent-from-child).
struct Transform3D {
  Vec3 translation{0, 0, 0};
  Quat rotation = kIdentityRotation;
  std::optional<Vec3> scale;
  std::vector<Component> components() const;
};

/// Transforms between named frames, one instance each (parent frame, child frame).
struct FrameTransforms3D {
  std::vector<Vec3> translations;
  std::vector<Quat> rotations;
  std::vector<std::string> parent_frames;
  std::vector<std::string> child_frames;
  std::vector<Component> components() const;
};

/// The named frame that the entity and its children are drawn in.
struct CoordinateFrame {
  std::string frame;
  std::vector<Component> components() const;
};

/// A mesh file (for example "model/stl") drawn at the entity, optionally tinted.
struct Asset3D {
  std::vector<std::uint8_t> blob;
  std::string media_type;
  std::optional<Rgba> albedo;
  std::vector<Component> components() const;
};

/// Poses of instances of the entity's asset or mesh.
struct InstancePoses3D {
  std::vector<Vec3> translations;
  std::vector<Quat> rotations;
  std::vector<Vec3> scales;
  std::vector<Component> components() const;
};

/// Radii below zero are in screen pixels (ui points), at or above zero in scene units.
struct Points3D {
  std::vector<Vec3> positions;
  std::vector<Rgba> colors;
  std::vector<float> radii;
  std::vector<std::string> labels;
  std::optional<bool> show_labels;
  std::optional<bool> sphere_shading;
  std::vector<Component> components() const;
};

struct LineStrips3D {
  std::vector<std::vector<Vec3>> strips;
  std::vector<Rgba> colors;
  std::vector<float> radii;
  std::vector<Component> components() const;
};

/// Fill modes of boxes and cylinders.
enum class FillMode : std::uint8_t { Solid, MajorWireframe };

struct Boxes3D {
  std::vector<Vec3> centers;
  std::vector<Vec3> half_sizes;
  std::vector<Quat> rotations;
  std::vector<Rgba> colors;
  std::vector<float> radii;  ///< line radii; below zero in screen pixels
  std::optional<FillMode> fill_mode;
  std::optional<bool> show_labels;
  std::vector<Component> components() const;
};

/// Cylinders along their own +Z axis.
struct Cylinders3D {
  std::vector<float> lengths;
  std::vector<float> radii;
  std::vector<Vec3> centers;
  std::vector<Quat> rotations;
  std::vector<Rgba> colors;
  std::optional<FillMode> fill_mode;
  std::vector<Component> components() const;
};

/// A triangle mesh; any part may be logged on its own (indices statically, vertices per time).
struct Mesh3D {
  std::vector<Vec3> vertex_positions;
  std::vector<Vec3> vertex_normals;
  std::vector<Rgba> vertex_colors;
  std::vector<std::array<std::uint32_t, 3>> triangle_indices;
  std::vector<Component> components() const;
};

/// An 8-bit RGBA image, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool nearest = false;  ///< magnify with nearest-neighbour filtering
  std::vector<Component> components() const;
};

/// A two-dimensional array of 32-bit floats with a name for each dimension.
struct Tensor {
  std::vector<std::uint32_t> shape;
  std::vector<std::string> dim_names;
  std::vector<float> values;
  std::vector<Component> components() const;
};

/// Free-form named values shown beside the entity's data.
struct AnyValues {
  struct Entry {
    std::string name;
    std::optional<double> number;
    std::string text;  ///< when `number` is empty
  };
  std::vector<Entry> entries;
  std::vector<Component> components() const;
};

/// Scalars plotted in a time-series view, one per series.
struct Scalars {
  std::vector<double> values;
  std::vector<Component> components() const;
};

/// Styles of the series of a time-series entity.
struct SeriesLines {
  std::vector<std::string> names;
  std::vector<Rgba> colors;
  std::vector<float> widths;
  std::vector<Component> components() const;
};

/// Whether an entity is drawn (layout overrides).
struct EntityBehavior {
  bool visible = true;
  std::vector<Component> components() const;
};

namespace detail {
inline void append(std::vector<Component>& out, std::vector<Component>&& more) {
  for (auto& c : more) out.push_back(std::move(c));
}
}  // namespace detail

/// The components of several archetypes logged together, in argument order.
template <class... A>
std::vector<Component> components_of(const A&... archetypes) {
  std::vector<Component> out;
  (detail::append(out, archetypes.components()), ...);
  return out;
}

}  // namespace ovix::viz

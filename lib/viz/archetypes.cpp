/*
 * Turns each archetype's plain fields into the list of named columns that is logged for it. Every
 * `components()` builds a fresh vector and leaves the archetype unchanged. Columns a reader needs
 * go through `array_column` or the `make_*` functions and appear even with zero elements, while
 * the `push_*` helpers add a column only when its field holds something. The order of the pushes
 * is the order of the columns. Lengths of parallel fields are passed on as given, without being
 * compared.
 */
#include "viz/archetypes.hpp"

#include <span>

namespace ovix::viz {
namespace {

// Views the vector of arrays as one flat run of scalars, with N as the column width. Two `Vec3`
// values give a span of 6 floats with width 3, which `Component::count()` reads back as 2
// elements.
template <class T, std::size_t N>
Component array_column(std::string name, const std::vector<std::array<T, N>>& values) {
  // An empty vector has no first element whose `data()` could be asked for, hence the null
  // pointer; the span then has size 0 and `make_component` copies nothing.
  return make_component<T>(
      std::move(name), N,
      std::span<const T>(values.empty() ? nullptr : values.data()->data(), values.size() * N));
}

// Leaves an empty field out altogether, where `array_column` alone would give a column of count 0.
template <class T, std::size_t N>
void push_arrays(std::vector<Component>& out, const char* name,
                 const std::vector<std::array<T, N>>& values) {
  if (!values.empty()) out.push_back(array_column(name, values));
}

void push_floats(std::vector<Component>& out, const char* name, const std::vector<float>& v) {
  if (!v.empty()) out.push_back(make_component<float>(name, 1, v));
}

void push_texts(std::vector<Component>& out, const char* name, const std::vector<std::string>& v) {
  if (!v.empty()) out.push_back(make_texts(name, v));
}

// Tests whether the optional is set, not its value: `false` is logged as 0, and only an unset
// field is left out.
void push_bool(std::vector<Component>& out, const char* name, const std::optional<bool>& v) {
  if (v) out.push_back(make_bool(name, *v));
}

// Anything other than `Solid` gets the wireframe text, so a new fill mode needs its own case here.
void push_fill(std::vector<Component>& out, const char* name, const std::optional<FillMode>& v) {
  if (v) out.push_back(make_text(name, *v == FillMode::Solid ? "solid" : "major_wireframe"));
}

}  // namespace

std::vector<Component> ViewCoordinates::components() const {
  return {make_text("ViewCoordinates:xyz", xyz)};
}

std::vector<Component> Transform3D::components() const {
  std::vector<Component> out;
  // Translation and rotation are written even at their defaults, so an identity transform still
  // gives a full row; only the scale can be absent.
  out.push_back(make_component<float>("Transform3D:translation", 3, std::span(translation)));
  out.push_back(make_component<float>("Transform3D:rotation", 4, std::span(rotation)));
  if (scale) out.push_back(make_component<float>("Transform3D:scale", 3, std::span(*scale)));
  out.push_back(make_text("Transform3D:relation", "parent_from_child"));
  return out;
}

// Element i of all four columns together describes one transform, so the fields must be filled in
// step. None is optional: with no transforms, four columns of count 0 are returned.
std::vector<Component> FrameTransforms3D::components() const {
  std::vector<Component> out;
  out.push_back(array_column("Transform3D:translation", translations));
  out.push_back(array_column("Transform3D:rotation", rotations));
  out.push_back(make_texts("Transform3D:parent_frame", parent_frames));
  out.push_back(make_texts("Transform3D:child_frame", child_frames));
  return out;
}

std::vector<Component> CoordinateFrame::components() const {
  return {make_text("CoordinateFrame:frame", frame)};
}

std::vector<Component> Asset3D::components() const {
  std::vector<Component> out;
  // Width 1 makes every byte of the file an element, so the column's count is the file size.
  out.push_back(make_component<std::uint8_t>("Asset3D:blob", 1, blob));
  out.push_back(make_text("Asset3D:media_type", media_type));
  if (albedo) out.push_back(make_component<std::uint8_t>("Asset3D:albedo", 4, std::span(*albedo)));
  return out;
}

// Every column is optional here, so an archetype with no poses returns an empty vector.
std::vector<Component> InstancePoses3D::components() const {
  std::vector<Component> out;
  push_arrays(out, "InstancePoses3D:translations", translations);
  push_arrays(out, "InstancePoses3D:rotations", rotations);
  push_arrays(out, "InstancePoses3D:scales", scales);
  return out;
}

std::vector<Component> Points3D::components() const {
  std::vector<Component> out;
  // Positions are written even when there are none, so an empty cloud gives a column of count 0
  // rather than no column.
  out.push_back(array_column("Points3D:positions", positions));
  push_arrays(out, "Points3D:colors", colors);
  push_floats(out, "Points3D:radii", radii);
  push_texts(out, "Points3D:labels", labels);
  push_bool(out, "Points3D:show_labels", show_labels);
  push_bool(out, "Points3D:sphere_shading", sphere_shading);
  return out;
}

std::vector<Component> LineStrips3D::components() const {
  std::vector<Component> out;
  std::vector<Vec3> flat;
  std::vector<std::uint32_t> lengths;
  // Joins the strips end to end and notes the length of each, because a column holds only
  // fixed-width elements. Strips of 2 and 3 points give 5 positions and lengths {2, 3}, so the
  // second strip starts at position 2. An empty strip keeps its place as a length of 0.
  for (const auto& strip : strips) {
    lengths.push_back(static_cast<std::uint32_t>(strip.size()));
    flat.insert(flat.end(), strip.begin(), strip.end());
  }
  out.push_back(array_column("LineStrips3D:positions", flat));
  out.push_back(make_component<std::uint32_t>("LineStrips3D:strip_lengths", 1, lengths));
  push_arrays(out, "LineStrips3D:colors", colors);
  push_floats(out, "LineStrips3D:radii", radii);
  return out;
}

std::vector<Component> Boxes3D::components() const {
  std::vector<Component> out;
  // The half sizes are the one column written without a condition; centers, rotations and styles
  // are added only when given.
  out.push_back(array_column("Boxes3D:half_sizes", half_sizes));
  push_arrays(out, "Boxes3D:centers", centers);
  push_arrays(out, "Boxes3D:rotations", rotations);
  push_arrays(out, "Boxes3D:colors", colors);
  push_floats(out, "Boxes3D:radii", radii);
  push_fill(out, "Boxes3D:fill_mode", fill_mode);
  push_bool(out, "Boxes3D:show_labels", show_labels);
  return out;
}

std::vector<Component> Cylinders3D::components() const {
  std::vector<Component> out;
  // Lengths and radii both describe the shape, so both are written even when empty, unlike the
  // radii of points, strips and boxes, which are left out.
  out.push_back(make_component<float>("Cylinders3D:lengths", 1, lengths));
  out.push_back(make_component<float>("Cylinders3D:radii", 1, radii));
  push_arrays(out, "Cylinders3D:centers", centers);
  push_arrays(out, "Cylinders3D:rotations", rotations);
  push_arrays(out, "Cylinders3D:colors", colors);
  push_fill(out, "Cylinders3D:fill_mode", fill_mode);
  return out;
}

std::vector<Component> Mesh3D::components() const {
  std::vector<Component> out;
  push_arrays(out, "Mesh3D:vertex_positions", vertex_positions);
  push_arrays(out, "Mesh3D:vertex_normals", vertex_normals);
  push_arrays(out, "Mesh3D:vertex_colors", vertex_colors);
  // Indices are left out when only vertex data is given, so that a row of vertices carries no
  // empty index column. When nothing else was added either, the empty column is written after all,
  // and the result has at least one component.
  if (!triangle_indices.empty() || out.empty()) {
    out.push_back(array_column("Mesh3D:triangle_indices", triangle_indices));
  }
  return out;
}

std::vector<Component> Image::components() const {
  std::vector<Component> out;
  // Width and height form one element of width 2, not two elements. The pixels have width 4, so a
  // 2 x 2 image has 16 bytes and a count of 4.
  const std::uint32_t size[2] = {width, height};
  out.push_back(make_component<std::uint32_t>("Image:size", 2, std::span(size)));
  out.push_back(make_component<std::uint8_t>("Image:rgba", 4, rgba));
  out.push_back(make_text("Image:magnification", nearest ? "nearest" : "linear"));
  return out;
}

std::vector<Component> Tensor::components() const {
  std::vector<Component> out;
  // Each dimension is an element of its own: shape {2, 3} has count 2 and goes with 6 values.
  out.push_back(make_component<std::uint32_t>("Tensor:shape", 1, shape));
  out.push_back(make_texts("Tensor:dim_names", dim_names));
  out.push_back(make_component<float>("Tensor:values", 1, values));
  return out;
}

std::vector<Component> AnyValues::components() const {
  std::vector<Component> out;
  // A set number wins over the text, which is then not logged. Entries keep their order, and two
  // with the same name give two columns of that name.
  for (const auto& e : entries) {
    if (e.number) {
      out.push_back(make_scalar<double>("any:" + e.name, *e.number));
    } else {
      out.push_back(make_text("any:" + e.name, e.text));
    }
  }
  return out;
}

std::vector<Component> Scalars::components() const {
  // One element per series, so a value's position ties it to its series.
  return {make_component<double>("Scalars:values", 1, values)};
}

std::vector<Component> SeriesLines::components() const {
  std::vector<Component> out;
  // Names are written even when empty; colors and widths only when given.
  out.push_back(make_texts("SeriesLines:names", names));
  push_arrays(out, "SeriesLines:colors", colors);
  push_floats(out, "SeriesLines:widths", widths);
  return out;
}

std::vector<Component> EntityBehavior::components() const {
  return {make_bool("EntityBehavior:visible", visible)};
}

}  // namespace ovix::viz

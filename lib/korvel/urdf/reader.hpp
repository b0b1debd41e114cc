#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ovix::korvel::urdf {

// The project's URDF reader: a robot description as plain records, links and joints in
// document order. Lengths are in the description's units (metres in the hand descriptions),
// angles in radians.

using Vec3 = std::array<double, 3>;

/// A frame offset: translation `xyz` and fixed-axis roll, pitch, yaw (R = Rz(yaw)·Ry(pitch)·
/// Rx(roll)). Absent elements and attributes read as zeros.
struct Origin {
  Vec3 xyz{0, 0, 0};
  Vec3 rpy{0, 0, 0};
};

/// How a joint moves: "revolute" and "continuous" are revolute, "prismatic" is prismatic,
/// every other type text is fixed.
enum class JointKind { Fixed, Revolute, Prismatic };

struct JointLimit {
  double lower = 0;
  double upper = 0;
  double effort = 0;
  double velocity = 0;
};

struct Joint {
  std::string name;
  std::string type;  ///< the `type` attribute as written
  JointKind kind = JointKind::Fixed;
  std::string parent;  ///< parent link name
  std::string child;   ///< child link name
  Origin origin;
  /// The `axis` `xyz` as written (finite, not all zero); (1, 0, 0) without an axis element.
  Vec3 axis{1, 0, 0};
  std::optional<JointLimit> limit;
};

enum class GeometryKind { None, Box, Cylinder, Sphere, Mesh };

struct Geometry {
  GeometryKind kind = GeometryKind::None;
  Vec3 size{0, 0, 0};    ///< box
  double radius = 0;     ///< cylinder, sphere
  double length = 0;     ///< cylinder
  std::string filename;  ///< mesh, as written (empty when the attribute is absent)
  Vec3 scale{1, 1, 1};   ///< mesh
};

/// A `visual` or `collision` element of a link.
struct Shape {
  std::string name;  ///< empty when the element has no name
  Origin origin;
  Geometry geometry;
};

struct Link {
  std::string name;
  std::vector<Shape> visuals;
  std::vector<Shape> collisions;
};

/// A checked robot description: link names are unique, every joint names two existing links,
/// no link has two parent joints and the joints form no cycle.
struct Robot {
  std::string name;
  std::vector<Link> links;    ///< document order
  std::vector<Joint> joints;  ///< document order

  /// The first joint (document order) with this name, or null.
  const Joint* find_joint(std::string_view joint_name) const;
  /// The link with this name, or null.
  const Link* find_link(std::string_view link_name) const;
  /// Index into `joints` of the joint whose child is this link, or none for a root link.
  std::optional<std::size_t> parent_joint(std::string_view link_name) const;
  /// Indices into `joints` from a root link down to `joints[joint]`, root side first.
  std::vector<std::size_t> chain_to(std::size_t joint) const;
};

/// Reads a robot description from text. The error is a one-line message ("XML parse error at
/// line 3 column 7: ...", "duplicate link name 'wrist'", ...).
Result<Robot, std::string> parse_urdf(std::string_view text);

/// Reads the file at `path` and parses it with `parse_urdf`.
Result<Robot, std::string> load_urdf_file(const std::string& path);

}  // namespace ovix::korvel::urdf

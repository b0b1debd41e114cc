/*
 * Turns URDF text into a Robot of plain records and refuses text whose numbers, joints or link
 * tree do not hold together. parse_urdf lets pugixml build a document, walks the children of the
 * root element and hands links and joints to small readers, which pass number texts down to
 * parse_numbers. The place named in an error is built up on the way down, and the finished message
 * is returned unchanged. check_tree runs last, on the complete record, so a joint may precede its
 * links in the text.
 */
#include "korvel/urdf/reader.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <sstream>
#include <unordered_map>

namespace ovix::korvel::urdf {
namespace {

using Fail = tl::unexpected<std::string>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// One decimal number (optional sign, digits, fraction, exponent; "inf" and "nan" read but
/// are refused by the caller as non-finite).
bool parse_number(std::string_view piece, double& out) {
  // std::from_chars takes no leading plus, so one is dropped here: "+1" is read as "1", and a lone
  // "+" becomes empty and is then refused.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+') return false;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  // The whole piece must be consumed, so "2,0" fails although its "2" reads. A value too large for
  // a double, such as "1e999", fails through ec instead.
  return ec == std::errc() && end == piece.data() + piece.size();
}

/// Reads exactly N blank-separated finite numbers from an attribute text.
template <std::size_t N>
Result<std::array<double, N>, std::string> parse_numbers(std::string_view text,
                                                         std::string_view what) {
  std::array<double, N> out{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t j = i;
    while (j < text.size() && !is_blank(text[j])) ++j;
    std::string_view piece = text.substr(i, j - i);
    // Checked before the piece is read, so surplus text is reported as a wrong count whatever it
    // holds: for N = 3, "1 2 3 x" gives the count error, not "invalid number". It also keeps the
    // write to out in bounds.
    if (count == N) {
      return Fail(fmt::format("{}: expected {} numbers in \"{}\"", what, N, text));
    }
    double v = 0;
    if (!parse_number(piece, v)) {
      return Fail(fmt::format("{}: invalid number \"{}\"", what, piece));
    }
    if (!std::isfinite(v)) {
      return Fail(fmt::format("{}: non-finite number \"{}\"", what, piece));
    }
    out[count++] = v;
    i = j;
  }
  // Too few numbers end here, and so does an empty or blank text, with count still 0.
  if (count != N) return Fail(fmt::format("{}: expected {} numbers in \"{}\"", what, N, text));
  return out;
}

Result<double, std::string> number_attribute(const pugi::xml_node& node, const char* attr,
                                             std::string_view what, double fallback) {
  pugi::xml_attribute a = node.attribute(attr);
  // Only an absent attribute takes the fallback; a present but empty one goes on to
  // parse_numbers<1> and fails with a count error.
  if (!a) return fallback;
  auto v = parse_numbers<1>(a.value(), fmt::format("{} {}", what, attr));
  if (!v) return Fail(v.error());
  return (*v)[0];
}

Result<Origin, std::string> read_origin(const pugi::xml_node& parent, std::string_view what) {
  Origin o;
  pugi::xml_node node = parent.child("origin");
  if (!node) return o;
  if (pugi::xml_attribute xyz = node.attribute("xyz")) {
    auto v = parse_numbers<3>(xyz.value(), fmt::format("{} origin xyz", what));
    if (!v) return Fail(v.error());
    o.xyz = *v;
  }
  if (pugi::xml_attribute rpy = node.attribute("rpy")) {
    auto v = parse_numbers<3>(rpy.value(), fmt::format("{} origin rpy", what));
    if (!v) return Fail(v.error());
    o.rpy = *v;
  }
  return o;
}

Result<Geometry, std::string> read_geometry(const pugi::xml_node& parent, std::string_view what) {
  Geometry g;
  pugi::xml_node node = parent.child("geometry");
  if (!node) return g;
  pugi::xml_node shape = node.first_child();
  while (shape && shape.type() != pugi::node_element) shape = shape.next_sibling();
  if (!shape) return g;
  // A tag matched by none of the branches below leaves kind at None and raises no error, so
  // callers must be ready for a geometry without a shape.
  std::string_view kind = shape.name();
  std::string where = fmt::format("{} {}", what, kind);
  if (kind == "box") {
    g.kind = GeometryKind::Box;
    if (pugi::xml_attribute size = shape.attribute("size")) {
      auto v = parse_numbers<3>(size.value(), fmt::format("{} size", where));
      if (!v) return Fail(v.error());
      g.size = *v;
    }
  } else if (kind == "cylinder" || kind == "sphere") {
    // Both shapes need the radius; only a cylinder goes on to read a length, so a sphere's length
    // stays 0 even when the attribute is written.
    g.kind = kind == "sphere" ? GeometryKind::Sphere : GeometryKind::Cylinder;
    auto r = number_attribute(shape, "radius", where, 0);
    if (!r) return Fail(r.error());
    g.radius = *r;
    if (g.kind == GeometryKind::Cylinder) {
      auto l = number_attribute(shape, "length", where, 0);
      if (!l) return Fail(l.error());
      g.length = *l;
    }
  } else if (kind == "mesh") {
    g.kind = GeometryKind::Mesh;
    g.filename = shape.attribute("filename").value();
    if (pugi::xml_attribute scale = shape.attribute("scale")) {
      auto v = parse_numbers<3>(scale.value(), fmt::format("{} scale", where));
      if (!v) return Fail(v.error());
      g.scale = *v;
    }
  }
  return g;
}

Result<Shape, std::string> read_shape(const pugi::xml_node& node, std::string_view what) {
  Shape s;
  s.name = node.attribute("name").value();
  auto origin = read_origin(node, what);
  if (!origin) return Fail(origin.error());
  s.origin = *origin;
  auto geometry = read_geometry(node, what);
  if (!geometry) return Fail(geometry.error());
  s.geometry = std::move(*geometry);
  return s;
}

Result<Link, std::string> read_link(const pugi::xml_node& node) {
  Link link;
  pugi::xml_attribute name = node.attribute("name");
  if (!name) return Fail(std::string("link without a name"));
  link.name = name.value();
  // Prefix for messages further down: with the tag added in the loop and "origin rpy" added in
  // read_origin, a bad yaw is reported as "link 'base' visual origin rpy: ...".
  std::string what = fmt::format("link '{}'", link.name);
  for (pugi::xml_node child : node.children()) {
    std::string_view tag = child.name();
    if (tag != "visual" && tag != "collision") continue;
    auto shape = read_shape(child, fmt::format("{} {}", what, tag));
    if (!shape) return Fail(shape.error());
    (tag == "visual" ? link.visuals : link.collisions).push_back(std::move(*shape));
  }
  return link;
}

JointKind kind_of(std::string_view type) {
  if (type == "revolute" || type == "continuous") return JointKind::Revolute;
  if (type == "prismatic") return JointKind::Prismatic;
  return JointKind::Fixed;
}

Result<Joint, std::string> read_joint(const pugi::xml_node& node) {
  Joint joint;
  pugi::xml_attribute name = node.attribute("name");
  if (!name) return Fail(std::string("joint without a name"));
  joint.name = name.value();
  std::string what = fmt::format("joint '{}'", joint.name);
  pugi::xml_attribute type = node.attribute("type");
  if (!type) return Fail(fmt::format("{} has no type", what));
  joint.type = type.value();
  joint.kind = kind_of(joint.type);
  // pugixml answers a lookup on a null node with a null attribute, so this one test covers both a
  // missing parent element and one without a link attribute.
  pugi::xml_attribute parent = node.child("parent").attribute("link");
  if (!parent) return Fail(fmt::format("{} has no parent link", what));
  joint.parent = parent.value();
  pugi::xml_attribute child = node.child("child").attribute("link");
  if (!child) return Fail(fmt::format("{} has no child link", what));
  joint.child = child.value();
  auto origin = read_origin(node, what);
  if (!origin) return Fail(origin.error());
  joint.origin = *origin;
  if (pugi::xml_node axis = node.child("axis")) {
    if (pugi::xml_attribute xyz = axis.attribute("xyz")) {
      auto v = parse_numbers<3>(xyz.value(), fmt::format("{} axis", what));
      if (!v) return Fail(v.error());
      joint.axis = *v;
    }
    // The default axis passes, so this refuses only a written zero vector. Comparing with == also
    // catches a negative zero, as in "0 0 -0". An axis that is not unit length, such as "0 0 2",
    // is kept unscaled.
    if (joint.axis[0] == 0 && joint.axis[1] == 0 && joint.axis[2] == 0) {
      return Fail(fmt::format("{} has a zero axis", what));
    }
  }
  if (pugi::xml_node limit = node.child("limit")) {
    JointLimit l;
    for (auto [attr, field] :
         {std::pair{"lower", &l.lower}, std::pair{"upper", &l.upper},
          std::pair{"effort", &l.effort}, std::pair{"velocity", &l.velocity}}) {
      auto v = number_attribute(limit, attr, fmt::format("{} limit", what), 0);
      if (!v) return Fail(v.error());
      *field = *v;
    }
    // Set only when the element exists, which lets callers tell "no limit" from a limit whose
    // numbers are all 0.
    joint.limit = l;
  }
  return joint;
}

/// 1-based line and column (bytes) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

/// Checks the link tree: unique link names, joints between existing links, at most one
/// parent joint per link, no cycle.
Result<void, std::string> check_tree(const Robot& robot) {
  // The keys are views into the names held by robot.links, so they stay valid only while that
  // vector is unchanged; here robot is const.
  std::unordered_map<std::string_view, std::size_t> link_index;
  for (std::size_t i = 0; i < robot.links.size(); ++i) {
    if (!link_index.emplace(robot.links[i].name, i).second) {
      return Fail(fmt::format("duplicate link name '{}'", robot.links[i].name));
    }
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent_link(robot.links.size(), kNone);
  std::vector<std::size_t> parent_joint(robot.links.size(), kNone);
  for (std::size_t j = 0; j < robot.joints.size(); ++j) {
    const Joint& joint = robot.joints[j];
    auto p = link_index.find(joint.parent);
    if (p == link_index.end()) {
      return Fail(
          fmt::format("joint '{}' names a missing parent link '{}'", joint.name, joint.parent));
    }
    auto c = link_index.find(joint.child);
    if (c == link_index.end()) {
      return Fail(
          fmt::format("joint '{}' names a missing child link '{}'", joint.name, joint.child));
    }
    if (parent_joint[c->second] != kNone) {
      return Fail(fmt::format("link '{}' has two parent joints, '{}' and '{}'", joint.child,
                              robot.joints[parent_joint[c->second]].name, joint.name));
    }
    parent_joint[c->second] = j;
    parent_link[c->second] = p->second;
  }
  // Every link has at most one parent, so the parent links form a functional graph: colour
  // walks (0 unseen, 1 on the current walk, 2 known to reach a root).
  std::vector<unsigned char> state(robot.links.size(), 0);
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < robot.links.size(); ++start) {
    walk.clear();
    std::size_t at = start;
    // A walk stops at a root, at a link already cleared, or at a link coloured on this same walk,
    // which is the cycle. With base -> upper -> tool -> base, the walk from base climbs to tool,
    // to upper and back to base, still 1. A link is pushed at most once over all walks, so the
    // cost is linear.
    while (at != kNone && state[at] == 0) {
      state[at] = 1;
      walk.push_back(at);
      at = parent_link[at];
    }
    if (at != kNone && state[at] == 1) {
      return Fail(fmt::format("joints form a cycle through link '{}'", robot.links[at].name));
    }
    // Without this step a later walk reaching these links would find 1 and take a shared ancestor
    // for a cycle.
    for (std::size_t l : walk) state[l] = 2;
  }
  return {};
}

}  // namespace

// The pointer refers into joints, so it dies with the Robot or when the vector reallocates.
// check_tree does not compare joint names, so duplicates can occur.
const Joint* Robot::find_joint(std::string_view joint_name) const {
  for (const Joint& j : joints) {
    if (j.name == joint_name) return &j;
  }
  return nullptr;
}

const Link* Robot::find_link(std::string_view link_name) const {
  for (const Link& l : links) {
    if (l.name == link_name) return &l;
  }
  return nullptr;
}

std::optional<std::size_t> Robot::parent_joint(std::string_view link_name) const {
  for (std::size_t j = 0; j < joints.size(); ++j) {
    if (joints[j].child == link_name) return j;
  }
  return std::nullopt;
}

// Climbs from the given joint to its parent link's own joint until a link has none, then returns
// the list reversed. In a chain of three joints, chain_to(2) gathers 2, 1, 0 and returns 0, 1, 2.
// The argument must be a valid index into joints, as it is used unchecked.
std::vector<std::size_t> Robot::chain_to(std::size_t joint) const {
  std::vector<std::size_t> chain;
  // Bounded by the joint count, so even an unchecked description cannot loop.
  for (std::optional<std::size_t> at = joint; at && chain.size() <= joints.size();
       at = parent_joint(joints[*at].parent)) {
    chain.push_back(*at);
  }
  return {chain.rbegin(), chain.rend()};
}

Result<Robot, std::string> parse_urdf(std::string_view text) {
  pugi::xml_document doc;
  // pugixml works on its own copy of the buffer, so text needs no terminator and is left
  // unmodified. Names and numbers are copied into Robot before doc is destroyed.
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    auto [line, column] = line_column(text, static_cast<std::size_t>(parsed.offset));
    return Fail(fmt::format("XML parse error at line {} column {}: {}", line, column,
                            parsed.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (!root || std::strcmp(root.name(), "robot") != 0) {
    return Fail(std::string("the document element is not <robot>"));
  }
  Robot robot;
  robot.name = root.attribute("name").value();
  for (pugi::xml_node node : root.children()) {
    // Other tags, such as material, are passed over without an error, and only direct children of
    // the root are looked at.
    std::string_view tag = node.name();
    if (tag == "link") {
      auto link = read_link(node);
      if (!link) return Fail(link.error());
      robot.links.push_back(std::move(*link));
    } else if (tag == "joint") {
      auto joint = read_joint(node);
      if (!joint) return Fail(joint.error());
      robot.joints.push_back(std::move(*joint));
    }
  }
  if (auto ok = check_tree(robot); !ok) return Fail(ok.error());
  return robot;
}

// An empty file opens without trouble and then fails in parse_urdf with "No document element
// found".
Result<Robot, std::string> load_urdf_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot open file: {}", std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(fmt::format("cannot read file: {}", std::strerror(errno)));
  return parse_urdf(text);
}

}  // namespace ovix::korvel::urdf

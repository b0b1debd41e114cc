/*
 * Turns round one joint of a URDF, so that its child link becomes the parent, by editing the text
 * itself. The parsed Robot only supplies the joint's origin and shows that the text reads;
 * find_xml_block then locates the two links and the joint as byte ranges. reroot_urdf cuts these
 * out and puts back child, new joint and parent at the place of the earliest, while text outside
 * the ranges keeps its bytes. The two functions at the end apply this with fixed names, one in
 * each direction.
 */
#include "korvel/urdf/reroot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text/ascii.hpp"
#include "korvel/hand/math.hpp"
#include "korvel/urdf/generate.hpp"
#include "korvel/urdf/reader.hpp"

namespace ovix::korvel {
namespace {

// The match is literal: name must be the first attribute, after one space and in double quotes,
// though the parser accepts other spellings. The closing quote keeps "wrist" from matching
// "wrist_2".
std::string start_prefix(std::string_view element, std::string_view name) {
  return fmt::format("<{} name=\"{}\"", element, name);
}

void rename_first(std::string& block, std::string_view element, std::string_view from,
                  std::string_view to) {
  const std::string old_prefix = start_prefix(element, from);
  const std::size_t at = block.find(old_prefix);
  if (at != std::string::npos) block.replace(at, old_prefix.size(), start_prefix(element, to));
}

}  // namespace

std::string UrdfEditError::text() const {
  // For a missing joint, detail holds the joint and name the expected form; for a lost block they
  // hold the element and its name.
  switch (kind) {
    case Kind::Parse:
      return "URDF parse failed";
    case Kind::MissingJoint:
      return fmt::format("missing expected joint '{}' \u2014 input URDF is not in {} form", detail,
                         name);
    case Kind::BlockNotFound:
      return fmt::format("XML block boundary not found for {} '{}'", detail, name);
  }
  return {};
}

// The range is half-open and runs from the start of the tag's line to just past a line feed that
// directly follows the block. For "<robot>\n  <link name="a"/>\n" it is 8 to 27, so cutting it
// leaves no blank line.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text,
                                                                  std::string_view element,
                                                                  std::string_view name) {
  const std::string prefix = start_prefix(element, name);
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_feed = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t begin = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  const std::size_t after_prefix = at + prefix.size();
  const std::size_t close = text.find('>', after_prefix);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t end;
  std::size_t trimmed = close;
  while (trimmed > after_prefix && base::is_markup_space(text[trimmed - 1])) --trimmed;
  const bool empty = text[close - 1] == '/' || (trimmed > after_prefix && text[trimmed - 1] == '/');
  if (empty) {
    end = close + 1;
  } else {
    const std::string end_tag = fmt::format("</{}>", element);
    const std::size_t e = text.find(end_tag, at);
    if (e == std::string_view::npos) return std::nullopt;
    end = e + end_tag.size();
  }
  if (end < text.size() && text[end] == '\n') ++end;
  return std::pair{begin, end};
}

Result<std::string, UrdfEditError> reroot_urdf(std::string_view text, std::string_view joint,
                                               std::string_view parent, std::string_view child,
                                               std::string_view new_joint, std::string_view form,
                                               std::optional<std::string_view> new_parent_name,
                                               std::optional<std::string_view> new_child_name) {
  using Kind = UrdfEditError::Kind;
  auto robot = urdf::parse_urdf(text);
  if (!robot) return fail(UrdfEditError{Kind::Parse, robot.error(), ""});
  const urdf::Joint* edge = robot->find_joint(joint);
  if (!edge) return fail(UrdfEditError{Kind::MissingJoint, std::string(joint), std::string(form)});

  // The inverse origin: conjugate rotation, translation −(q* applied to t).
  const Vec3 t(edge->origin.xyz[0], edge->origin.xyz[1], edge->origin.xyz[2]);
  const Eigen::Quaterniond q =
      rpy_quaternion(Vec3(edge->origin.rpy[0], edge->origin.rpy[1], edge->origin.rpy[2]));
  const double w = q.w();
  const Vec3 u(-q.x(), -q.y(), -q.z());
  // Rotates v = -t by the conjugate (w, u) as v + w k + u × k, with k = 2 u × v. For a yaw of 90
  // degrees and t = (1, 0, 0), u is (0, 0, -0.707) and k is (0, 1.414, 0), so inv_t is (-1, 0, 0)
  // + (0, 1, 0) + (1, 0, 0) = (0, 1, 0).
  const Vec3 k = 2 * u.cross(-t);
  const Vec3 inv_t = -t + w * k + u.cross(k);
  const Vec3 inv_rpy = matrix_rpy(quaternion_matrix(w, u.x(), u.y(), u.z()));

  const auto parent_block = find_xml_block(text, "link", parent);
  if (!parent_block) {
    return fail(UrdfEditError{Kind::BlockNotFound, "link", std::string(parent)});
  }
  const auto joint_block = find_xml_block(text, "joint", joint);
  if (!joint_block) return fail(UrdfEditError{Kind::BlockNotFound, "joint", std::string(joint)});
  auto child_block = find_xml_block(text, "link", child);
  // Overlapping blocks cannot be cut apart: the child link's boundary is not found.
  auto overlaps = [](std::pair<std::size_t, std::size_t> a, std::pair<std::size_t, std::size_t> b) {
    // Ranges that only touch do not overlap. Two elements on one line do, since both ranges start
    // at the beginning of that line.
    return a.first < b.second && b.first < a.second;
  };
  if (child_block &&
      (overlaps(*child_block, *parent_block) || overlaps(*child_block, *joint_block) ||
       overlaps(*parent_block, *joint_block))) {
    child_block.reset();
  }
  if (!child_block) return fail(UrdfEditError{Kind::BlockNotFound, "link", std::string(child)});

  auto slice = [&text](std::pair<std::size_t, std::size_t> r) {
    return std::string(text.substr(r.first, r.second - r.first));
  };
  std::string parent_copy = slice(*parent_block);
  std::string child_copy = slice(*child_block);
  std::string parent_name(parent), child_name(child);
  if (new_parent_name) {
    rename_first(parent_copy, "link", parent, *new_parent_name);
    parent_name = *new_parent_name;
  }
  if (new_child_name && *new_child_name != child) {
    rename_first(child_copy, "link", child, *new_child_name);
    child_name = *new_child_name;
  }
  // The link names go in crosswise, old child as parent. The new joint is fixed whatever the old
  // type was, and an axis or limit is not carried over.
  const std::string joint_text = fmt::format(
      "  <joint name=\"{}\" type=\"fixed\">\n    <parent link=\"{}\" />\n    <child link=\"{}\" "
      "/>\n    <origin xyz=\"{}\" rpy=\"{}\"/>\n  </joint>\n",
      new_joint, child_name, parent_name, format_vec3(inv_t), format_vec3(inv_rpy));

  std::array blocks{*parent_block, *joint_block, *child_block};
  std::sort(blocks.begin(), blocks.end());
  std::string out(text);
  // Erasing from the back keeps the earlier offsets right, so blocks[0].first still holds for the
  // insertion.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    out.erase(it->first, it->second - it->first);
  }
  out.insert(blocks[0].first, child_copy + joint_text + parent_copy);
  return out;
}

// Expects emf_tx -> wrist and leaves wrist -> emf_tx_base, renaming the former parent.
Result<std::string, UrdfEditError> reroot_to_wrist_base(std::string_view text) {
  return reroot_urdf(text, "emf_tx_to_wrist", "emf_tx", "wrist", "emf_tx_base_fixed", "tx-base",
                     "emf_tx_base", std::nullopt);
}

// The reverse step: it looks for the joint and link names that reroot_to_wrist_base writes, and
// gives the link its name emf_tx back.
Result<std::string, UrdfEditError> reroot_to_tx_base(std::string_view text) {
  return reroot_urdf(text, "emf_tx_base_fixed", "wrist", "emf_tx_base", "emf_tx_to_wrist",
                     "wrist-base", std::nullopt, "emf_tx");
}

}  // namespace ovix::korvel

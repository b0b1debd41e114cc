#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace ovix::korvel {

// Conversions between the two forms of a hand description, by editing its text: "tx-base"
// (root link `emf_tx`, fixed joint `emf_tx_to_wrist` to `wrist`) and "wrist-base" (root link
// `wrist`, fixed joint `emf_tx_base_fixed` to `emf_tx_base`). Untouched bytes are kept.

struct UrdfEditError {
  enum class Kind { Parse, MissingJoint, BlockNotFound };
  Kind kind = Kind::Parse;
  std::string detail;  ///< Parse: the reader's error; MissingJoint: joint; BlockNotFound: element
  std::string name;    ///< MissingJoint: form name; BlockNotFound: name attribute value

  /// "URDF parse failed", "missing expected joint '{joint}' — input URDF is not in {form}
  /// form", "XML block boundary not found for {element} '{name}'".
  std::string text() const;

  friend bool operator==(const UrdfEditError&, const UrdfEditError&) = default;
};

/// Reverses the fixed edge `joint` (parent → child): the text then starts, where the first
/// of the three blocks stood, with the child link, the new joint `new_joint` from the child
/// to the parent with the inverse origin, and the parent link (renamed when asked).
Result<std::string, UrdfEditError> reroot_urdf(std::string_view text, std::string_view joint,
                                               std::string_view parent, std::string_view child,
                                               std::string_view new_joint, std::string_view form,
                                               std::optional<std::string_view> new_parent_name,
                                               std::optional<std::string_view> new_child_name);

/// tx-base → wrist-base.
Result<std::string, UrdfEditError> reroot_to_wrist_base(std::string_view text);
/// wrist-base → tx-base.
Result<std::string, UrdfEditError> reroot_to_tx_base(std::string_view text);

/// Byte range [first, second) of the element `element` whose start tag begins
/// `<{element} name="{name}"`, from the start of its line to just after its end (and the
/// line feed that follows); none when it cannot be delimited.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text,
                                                                  std::string_view element,
                                                                  std::string_view name);

}  // namespace ovix::korvel

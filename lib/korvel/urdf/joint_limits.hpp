#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace ovix::korvel {

/// (lower, upper) in radians.
using LimitPair = std::pair<double, double>;

/// Joint limits per finger, thumb first: five pairs for the thumb (cmc_rot, cmc_flex,
/// cmc_abd, mcp, ip), four for each other finger (mcp_flex, mcp_abd, pip, dip). Flattened in
/// this order the 21 pairs line up with the 21 joint angles of a hand.
using JointLimitTable = std::vector<std::vector<LimitPair>>;

/// The built-in unified joint limits of a right hand, in degrees (595 bytes).
extern const std::string_view JOINT_LIMITS_JSON;

/// Parses a joint-limit document and converts it with `joint_limits_from_json`. The only
/// document is the built-in one, so malformed text is a broken invariant (crash).
JointLimitTable load_joint_limits(std::string_view text);
/// Reads `four_finger` and `thumb` entries (degrees × π/180); a thumb without `cmc_rot` gets
/// (−π/4, π/4). A missing or non-finite required value crashes.
JointLimitTable joint_limits_from_json(const base::json::Value& document);

/// The table of a left hand: joints about x or z (all but cmc_abd and mcp_abd) get
/// (−upper, −lower).
JointLimitTable mirror_joint_limits(const JointLimitTable& table);

/// Whether the text holds the 24 bytes `<robot name="left_hand">` anywhere.
bool is_left_hand_urdf(std::string_view text);

}  // namespace ovix::korvel

/*
 * Turns joint ranges written in degrees as JSON into radian tables with the thumb in row 0. Text
 * goes through the parser into joint_limits_from_json, where lookups pass null along, so a gap at
 * any level surfaces in limit_value as a crash naming group, joint and bound. Mirroring works on a
 * finished table and returns a new one. The left-hand check is a separate plain text search.
 */
#include "korvel/urdf/joint_limits.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "base/crash.hpp"
#include "base/json/reader.hpp"

namespace ovix::korvel {

// The reader looks only at the two joint groups: description and unit have no effect, and numbers
// are taken as degrees regardless.
const std::string_view JOINT_LIMITS_JSON = R"json({
  "description": "统一关节限位。覆盖所有标定结果的 theta 范围 + 10° margin。",
  "unit": "degrees",
  "four_finger": {
    "mcp_flex": { "lower": -10.0, "upper": 89.5 },
    "mcp_abd": { "lower": -35.0, "upper": 45.0 },
    "pip": { "lower": 0.5, "upper": 89.5 },
    "dip": { "lower": 0.5, "upper": 89.5 }
  },
  "thumb": {
    "cmc_rot": { "lower": -45.0, "upper": 45.0 },
    "cmc_flex": { "lower": -35.0, "upper": 50.0 },
    "cmc_abd": { "lower": -65.0, "upper": 60.0 },
    "mcp": { "lower": -15.0, "upper": 100.0 },
    "ip": { "lower": -15.0, "upper": 95.0 }
  }
}
)json";

namespace {

constexpr double kDegree = 0.017453292519943295;

// Accepting null lets lookups chain without checks in between.
const base::json::Value* member(const base::json::Value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->as_object().find(key);
}

// A bound that is absent, not a number or not finite ends in the same "missing" crash. Otherwise
// 89.5 becomes 89.5 * kDegree = 1.562069680534925.
double limit_value(const base::json::Value* entry, std::string_view group, std::string_view joint,
                   std::string_view bound) {
  const base::json::Value* v = member(entry, bound);
  if (v && v->is_number()) {
    const double d = v->as_number().as_f64();
    if (std::isfinite(d)) return d * kDegree;
  }
  ovix::base::crash("joint limits: missing " + std::string(group) + "." + std::string(joint) + "." +
                    std::string(bound));
}

LimitPair read_pair(const base::json::Value* group_value, std::string_view group,
                    std::string_view joint) {
  const base::json::Value* entry = member(group_value, joint);
  // Lower is read first, so when both bounds are absent the crash names lower.
  const double lower = limit_value(entry, group, joint, "lower");
  return {lower, limit_value(entry, group, joint, "upper")};
}

}  // namespace

JointLimitTable joint_limits_from_json(const base::json::Value& document) {
  const base::json::Value* four = member(&document, "four_finger");
  std::vector<LimitPair> finger;
  for (const char* joint : {"mcp_flex", "mcp_abd", "pip", "dip"}) {
    finger.push_back(read_pair(four, "four_finger", joint));
  }
  const base::json::Value* thumb = member(&document, "thumb");
  std::vector<LimitPair> thumb_pairs;
  // Only an absent cmc_rot takes the default; one that is present with an unreadable bound still
  // crashes.
  if (member(thumb, "cmc_rot")) {
    thumb_pairs.push_back(read_pair(thumb, "thumb", "cmc_rot"));
  } else {
    thumb_pairs.emplace_back(-std::numbers::pi / 4, std::numbers::pi / 4);
  }
  for (const char* joint : {"cmc_flex", "cmc_abd", "mcp", "ip"}) {
    thumb_pairs.push_back(read_pair(thumb, "thumb", joint));
  }
  // The single four_finger group fills rows 1 to 4.
  return {thumb_pairs, finger, finger, finger, finger};
}

JointLimitTable load_joint_limits(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) ovix::base::crash("joint limits: " + document.error().text());
  return joint_limits_from_json(*document);
}

JointLimitTable mirror_joint_limits(const JointLimitTable& table) {
  static constexpr bool kThumbFlips[5] = {true, true, false, true, true};
  static constexpr bool kFingerFlips[4] = {true, false, true, true};
  JointLimitTable out = table;
  for (std::size_t f = 0; f < out.size(); ++f) {
    const bool* flips = f == 0 ? kThumbFlips : kFingerFlips;
    const std::size_t n = f == 0 ? 5 : 4;
    // Keeps flips[j] within its array; shorter rows are accepted.
    if (out[f].size() > n) ovix::base::crash("joint limits: too many joints to mirror");
    for (std::size_t j = 0; j < out[f].size(); ++j) {
      // Negating reverses the order of the ends, so they also swap: (0.5, 89.5) degrees becomes
      // (-89.5, -0.5).
      if (flips[j]) out[f][j] = {-table[f][j].second, -table[f][j].first};
    }
  }
  return out;
}

bool is_left_hand_urdf(std::string_view text) {
  return text.find("<robot name=\"left_hand\">") != std::string_view::npos;
}

}  // namespace ovix::korvel

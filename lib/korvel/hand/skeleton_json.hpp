#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "korvel/error.hpp"
#include "korvel/hand/hand_model.hpp"

namespace ovix::korvel {

// The skeleton JSON document: the EMF base pose and, per finger, metacarpal offset, bone
// lengths and receiver-coil mounting (mm and rad). Records read from an object (keys in any
// order, unknown keys skipped) or from an array of their fields in declaration order.

struct JsonPose {  // JsonEmfBase and JsonMetacarpal
  Vec3 pos = Vec3::Zero();
  Vec3 rpy = Vec3::Zero();
};

struct JsonBones {
  double proximal = 0;
  double middle = 0;
  double distal = 0;
};

struct JsonCouplingK {
  double k_flex = 0;
  double k_abd = 0;
  double k_cross = 0;
};

struct JsonFinger {
  JsonPose metacarpal;
  JsonBones bones;
  Vec3 coil_offset = Vec3::Zero();
  std::optional<Vec3> coil_rpy;  ///< "coilRPY" or "coilRpy"
};

struct JsonThumbFinger : JsonFinger {
  std::optional<double> cmc_rot_offset;
  std::optional<JsonCouplingK> coupling_k;
};

struct JsonFingerSet {
  JsonThumbFinger thumb;
  JsonFinger index, middle, ring, pinky;
};

struct JsonOverrides {
  JsonPose emf_base;
  JsonFingerSet fingers;
};

struct JsonMeta {
  std::string hand;
  std::optional<std::string> data_dir;
};

struct JsonSkeleton {
  JsonOverrides overrides;
  std::optional<JsonMeta> meta;
  std::optional<base::json::Value> metadata;
};

/// Reads one skeleton document (whitespace only around it). Errors carry the reader's
/// message and position ("missing field `pinky` at line 3 column 4").
Result<JsonSkeleton, base::json::Error> read_json_skeleton(std::string_view text);

/// The hand model of a skeleton: the inverted `emfBase` and each finger's metacarpal
/// position, bones and coil mounting (a missing coil orientation is zero).
HandModel hand_model_from_skeleton(const JsonSkeleton& skeleton);

/// `read_json_skeleton` then `hand_model_from_skeleton`; a reader error becomes
/// "failed to parse skeleton JSON string" with the reader's error text as cause.
Result<HandModel, Error> parse_skeleton_json(std::string_view text);

/// The built-in right-hand skeleton (2980 bytes), the calibration's starting geometry.
extern const std::string_view DEFAULT_SKELETON_JSON;
/// The same skeleton with the metacarpal positions of the second hand profile.
extern const std::string_view PROFILE1_SKELETON_JSON;

}  // namespace ovix::korvel

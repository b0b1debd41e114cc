/*
 * Holds the constant tables of SDK-side resources, one per device class, and the lookups over
 * them. A record joins a name, its input names, its access and one word that combines a schema id
 * with flag bits. An input may name another record of the same table, so the records form a graph,
 * which is checked for cycles at compile time. Lookups by class go through
 * `virtual_resource_specs` and hand out views or pointers into the tables, whose addresses
 * `virtual_interval_ms` relies on. The executor table is separate and is searched by action name
 * alone.
 */
#include "sdk/device/virtual_resources.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

using Names = std::span<const std::string_view>;

constexpr AccessSet kGetSet{Access::Get, Access::Set};
constexpr AccessSet kGet{Access::Get};
constexpr AccessSet kSub{Access::Sub};
constexpr AccessSet kAction{Access::Action};

// Message-schema ids of the values.
constexpr std::uint32_t kF64 = 10;
constexpr std::uint32_t kString = 12;
constexpr std::uint32_t kF64List = 21;
constexpr std::uint32_t kTactileZones = 258;
constexpr std::uint32_t kImuData = 261;
constexpr std::uint32_t kJointStateFrame = 330;
constexpr std::uint32_t kJointDiagnosticsFrame = 332;
constexpr std::uint32_t kFingertipSensorInfo = 334;

// These flags are OR-ed into the same word as the schema id, so they must not share bits with any
// id, the largest of which here is 0x9001.
constexpr std::uint32_t kHidden = kVirtualHidden;
constexpr std::uint32_t kGlobal = kVirtualGlobal;

// A stored value: readable, writable and without inputs. The schema and the flags are passed apart
// and joined here, so `param("imu_mount.meta", kString, kHidden)` carries 12 plus the hidden bit.
constexpr VirtualResourceSpec param(std::string_view name, std::uint32_t schema,
                                    std::uint32_t flags = 0) {
  return VirtualResourceSpec{name, {}, {}, kGetSet, schema | flags};
}

// Here `flags` already includes the schema id, unlike in `param`, so callers write `kImuData |
// kHidden` as one argument. `Names` is a view that owns nothing: the lists passed in must outlive
// the tables, as the namespace-scope arrays below do.
constexpr VirtualResourceSpec glove_topic(std::string_view name, Names inputs, std::uint32_t flags,
                                          Names optional = {}) {
  return VirtualResourceSpec{name, inputs, optional, kSub, flags};
}

// Inputs of the glove's records.
constexpr std::string_view kInEmfPoses[] = {"emf_raw_data", "emf_calib_data", "hand_side"};
// The same topic is optional for "emf_poses" but a required input of "emf_poses_structural".
constexpr std::string_view kOptEmfPoses[] = {"emf_spatial_calib_data"};
constexpr std::string_view kInEmfStructural[] = {"emf_poses", "emf_spatial_calib_data",
                                                 "hand_side"};
constexpr std::string_view kInUpgrade[] = {"upgrade_data", "upgrade_status", "upgrade_control"};
constexpr std::string_view kInHandSide[] = {"hand_side"};
constexpr std::string_view kInImuPalm[] = {"imu_raw/palm"};
constexpr std::string_view kInImuThumb[] = {"imu_raw/thumb"};
constexpr std::string_view kInImuIndex[] = {"imu_raw/index"};
constexpr std::string_view kInImuMiddle[] = {"imu_raw/middle"};
constexpr std::string_view kInImuRing[] = {"imu_raw/ring"};
constexpr std::string_view kInImuPinky[] = {"imu_raw/pinky"};
constexpr std::string_view kInTipPoses[] = {"hand_joint_angles", "hand_side"};
constexpr std::string_view kInKfIndex[] = {"imu_raw/index", "hand_side"};
constexpr std::string_view kInKfThumb[] = {"imu_raw/thumb", "hand_side"};
constexpr std::string_view kInKfMiddle[] = {"imu_raw/middle", "hand_side"};
constexpr std::string_view kInKfRing[] = {"imu_raw/ring", "hand_side"};
constexpr std::string_view kInKfPinky[] = {"imu_raw/pinky", "hand_side"};
constexpr std::string_view kInKfPalm[] = {"imu_raw/palm", "hand_side"};
// Shared by the three "synthesized/" records. Seven of these inputs are records themselves:
// "kf_imu/thumb", for example, leads on to "imu_raw/thumb", which has no record and ends the
// chain.
constexpr std::string_view kInSynthesized[] = {"hand_joint_angles", "kf_imu/thumb", "kf_imu/index",
                                               "kf_imu/middle",     "kf_imu/ring",  "kf_imu/pinky",
                                               "kf_imu/palm",       "hand_side"};
constexpr std::string_view kInJointAngles[] = {"emf_poses", "hand_side"};
constexpr std::string_view kInSkeleton[] = {"hand_joint_angles", "hand_side"};
constexpr std::string_view kInZonesCache[] = {"tactile_zones"};
// One of the longest chains: "tactile_point_cloud" needs "hand_skeleton", which needs
// "hand_joint_angles", which needs "emf_poses". Renaming a record therefore means renaming it in
// every input list that mentions it, or the link is no longer found in the table.
constexpr std::string_view kInPointCloud[] = {"hand_skeleton", "tactile_zones_cache", "hand_side"};
constexpr std::string_view kInResidual[] = {"tactile", "hand_joint_angles"};
constexpr std::string_view kInBinary[] = {"tactile_residual"};
constexpr std::string_view kInTf[] = {"imu_data/palm", "hand_side"};

// The size must be kept in step with the entries: more than 47 do not compile, while fewer can
// leave empty records at the end. Names must stay unique within a table, since records are looked
// up by name alone.
constexpr std::array<VirtualResourceSpec, 47> kGloveTable = {{
    param("visualization.waist_to_wrist_offset.position", kF64List),
    param("visualization.waist_to_wrist_offset.rpy", kF64List),
    param("calibration.hand_model_path", kString),
    param("imu_mount.thumb.r_dh_imu", kF64List, kHidden),
    param("imu_mount.thumb.r_rx_imu", kF64List, kHidden),
    param("imu_mount.index.r_dh_imu", kF64List, kHidden),
    param("imu_mount.index.r_rx_imu", kF64List, kHidden),
    param("imu_mount.middle.r_dh_imu", kF64List, kHidden),
    param("imu_mount.middle.r_rx_imu", kF64List, kHidden),
    param("imu_mount.ring.r_dh_imu", kF64List, kHidden),
    param("imu_mount.ring.r_rx_imu", kF64List, kHidden),
    param("imu_mount.pinky.r_dh_imu", kF64List, kHidden),
    param("imu_mount.pinky.r_rx_imu", kF64List, kHidden),
    param("imu_mount.palm.b_palm", kF64List, kHidden),
    param("imu_mount.palm.b_palm_emf", kF64List, kHidden),
    param("imu_mount.palm.b_palm_planted", kF64List, kHidden),
    param("imu_mount.meta", kString, kHidden),
    param("calibration.tip_offsets", kF64List),
    param("hand_model_content", kString),
    param("algorithms.tactile_binary.sensitivity", kF64),
    glove_topic("emf_poses", kInEmfPoses, kSchemaEmfPoses, kOptEmfPoses),
    glove_topic("emf_poses_structural", kInEmfStructural, kSchemaEmfPoses | kHidden),
    VirtualResourceSpec{"upgrade", kInUpgrade, {}, kAction, kHidden},
    glove_topic("tf_static", kInHandSide, kSchemaTransforms | kGlobal),
    glove_topic("imu_data/palm", kInImuPalm, kImuData),
    glove_topic("imu_data/thumb", kInImuThumb, kImuData),
    glove_topic("imu_data/index", kInImuIndex, kImuData),
    glove_topic("imu_data/middle", kInImuMiddle, kImuData),
    glove_topic("imu_data/ring", kInImuRing, kImuData),
    glove_topic("imu_data/pinky", kInImuPinky, kImuData),
    glove_topic("tip_poses", kInTipPoses, kSchemaFingertipPoses),
    glove_topic("kf_imu/index", kInKfIndex, kImuData | kHidden),
    glove_topic("kf_imu/thumb", kInKfThumb, kImuData | kHidden),
    glove_topic("kf_imu/middle", kInKfMiddle, kImuData | kHidden),
    glove_topic("kf_imu/ring", kInKfRing, kImuData | kHidden),
    glove_topic("kf_imu/pinky", kInKfPinky, kImuData | kHidden),
    glove_topic("kf_imu/palm", kInKfPalm, kImuData | kHidden),
    glove_topic("synthesized/hand_joint_angles", kInSynthesized,
                kSchemaSynthesizedJointAngles | kHidden),
    glove_topic("synthesized/hand_skeleton", kInSynthesized, kSchemaHandSkeleton | kHidden),
    glove_topic("synthesized/tip_poses", kInSynthesized, kSchemaFingertipPoses | kHidden),
    glove_topic("hand_joint_angles", kInJointAngles, kSchemaHandJointAngles),
    glove_topic("hand_skeleton", kInSkeleton, kSchemaHandSkeleton),
    glove_topic("tactile_zones_cache", kInZonesCache, kTactileZones | kHidden),
    glove_topic("tactile_point_cloud", kInPointCloud, kSchemaTactilePointCloud),
    glove_topic("tactile_residual", kInResidual, kSchemaTactileResidual),
    glove_topic("tactile_binary", kInBinary, kSchemaTactileBinary),
    glove_topic("tf", kInTf, kSchemaTransforms | kGlobal),
}};

constexpr std::string_view kInRealtime[] = {"realtime_stream"};
// The five info records share these two inputs, so only the record's name tells the fingers apart.
// The image records below instead take one data topic per finger.
constexpr std::string_view kInFingertipInfo[] = {"fingertip_info_req", "fingertip_info_chunk"};
constexpr std::string_view kInThumbData[] = {"fingertip/thumb/data"};
constexpr std::string_view kInIndexData[] = {"fingertip/index/data"};
constexpr std::string_view kInMiddleData[] = {"fingertip/middle/data"};
constexpr std::string_view kInRingData[] = {"fingertip/ring/data"};
constexpr std::string_view kInPinkyData[] = {"fingertip/pinky/data"};

constexpr VirtualResourceSpec hand_info(std::string_view name) {
  return VirtualResourceSpec{name, kInFingertipInfo, {}, kGet, kFingertipSensorInfo};
}
// The hidden flag is set here for every image record, so a caller cannot leave it out.
constexpr VirtualResourceSpec hand_image(std::string_view name, Names inputs) {
  return VirtualResourceSpec{name, inputs, {}, kSub, kSchemaFingertipImage | kHidden};
}

// "joint_states" and "joint_diagnostics" are both derived from the one realtime stream.
// "diagnostics" has no input whose arrival could drive it, so its pace comes from
// `virtual_interval_ms`.
constexpr std::array<VirtualResourceSpec, 13> kHand2Table = {{
    {"joint_states", kInRealtime, {}, kSub, kJointStateFrame},
    {"joint_diagnostics", kInRealtime, {}, kSub, kJointDiagnosticsFrame},
    {"diagnostics", {}, {}, kSub, kSchemaHand2Diagnostics},
    hand_info("fingertip/thumb/info"),
    hand_info("fingertip/index/info"),
    hand_info("fingertip/middle/info"),
    hand_info("fingertip/ring/info"),
    hand_info("fingertip/pinky/info"),
    hand_image("fingertip/thumb/image", kInThumbData),
    hand_image("fingertip/index/image", kInIndexData),
    hand_image("fingertip/middle/image", kInMiddleData),
    hand_image("fingertip/ring/image", kInRingData),
    hand_image("fingertip/pinky/image", kInPinkyData),
}};

constexpr std::string_view kInExample[] = {"test_sub"};
constexpr std::array<VirtualResourceSpec, 1> kExampleTable = {{
    {"example", kInExample, {}, kSub, kSchemaExampleOutput},
}};

// A table that reaches itself is a programming error caught here, at compile time, as well as
// by the run-time check below.
constexpr bool reaches(std::span<const VirtualResourceSpec> table, const VirtualResourceSpec& from,
                       std::string_view target, int depth) {
  // Ends the walk when it runs into a cycle that does not contain `target`. If A needs B, and B
  // and C need each other, a search for A would never match; past depth 64 it counts as reached
  // and the table is rejected. A chain without a cycle but deeper than that is rejected too.
  if (depth > 64) return true;
  for (auto input : from.inputs) {
    if (input == target) return true;
    const auto* next = find_virtual_resource(table, input);
    // An input without a record in the table ends its branch. For "tf", the walk goes to
    // "imu_data/palm", then to "imu_raw/palm", which has no record, and "hand_side" has none
    // either, so the result is false. Only `inputs` is followed, not the optional list.
    if (next && reaches(table, *next, target, depth + 1)) return true;
  }
  return false;
}

constexpr bool acyclic(std::span<const VirtualResourceSpec> table) {
  for (const auto& spec : table) {
    // Each record is searched for its own name, starting from its inputs, so a record that lists
    // itself is caught at the first step.
    if (reaches(table, spec, spec.name, 0)) return false;
  }
  return true;
}

// The check runs per table, so a new table needs an assertion of its own.
static_assert(acyclic(kGloveTable));
static_assert(acyclic(kHand2Table));
static_assert(acyclic(kExampleTable));

constexpr std::string_view kUpgradeAccepted[] = {"file_path", "device_type", "slave_bitmap",
                                                 "upgrade_self"};
// A required name also appears in the accepted list; "upgrade" is the only action here that
// requires one.
constexpr std::string_view kUpgradeRequired[] = {"file_path"};
constexpr std::string_view kRollbackAccepted[] = {"slave_bitmap"};
constexpr std::string_view kCalibrateAccepted[] = {"skip_constraints", "hand_profile",
                                                   "recording_source", "include_quality_metrics"};
constexpr std::string_view kTactileAccepted[] = {"seconds_per_pose", "epochs", "install",
                                                 "sensitivity"};
constexpr std::string_view kImuMountAccepted[] = {"fingers",      "palm",           "rho",
                                                  "grav_up_sign", "step_timeout_s", "thumb_pinch"};

// The last field limits the device type, and 0 means no limit: "upgrade" runs on any type,
// "rollback" only on 0x02 and the three calibrations only on 0x01.
constexpr std::array<ExecutorSpec, 5> kExecutors = {{
    {"upgrade", kUpgradeAccepted, kUpgradeRequired, 0},
    {"rollback", kRollbackAccepted, {}, 0x02},
    {"calibrate", kCalibrateAccepted, {}, 0x01},
    {"calibrate_tactile", kTactileAccepted, {}, 0x01},
    {"calibrate_imu_mount", kImuMountAccepted, {}, 0x01},
}};

}  // namespace

// The tables are constants with static storage, so the returned view stays valid for the whole
// run. An unknown class gives an empty view, over which callers can loop without a special case.
std::span<const VirtualResourceSpec> virtual_resource_specs(std::uint8_t device_class) noexcept {
  switch (device_class) {
    case core::kDeviceClassGlove:
      return kGloveTable;
    case core::kDeviceClassHand2:
      return kHand2Table;
    case core::kDeviceClassExample:
      return kExampleTable;
    default:
      return {};
  }
}

const VirtualResourceSpec* find_virtual_spec(std::uint8_t device_class,
                                             std::string_view name) noexcept {
  return find_virtual_resource(virtual_resource_specs(device_class), name);
}

std::optional<std::uint64_t> virtual_interval_ms(const VirtualResourceSpec& spec) noexcept {
  // Records are compared by address, not by name. The caller must pass the table's own element, as
  // `find_virtual_spec` returns it; a copy of the "tf_static" record would get no interval.
  if (&spec == find_virtual_spec(core::kDeviceClassGlove, "tf_static") ||
      &spec == find_virtual_spec(core::kDeviceClassHand2, "diagnostics")) {
    return 1000;
  }
  return std::nullopt;
}

bool is_global_virtual_topic(std::string_view name) noexcept {
  bool found = false;
  // This list repeats the classes of the switch in `virtual_resource_specs`; a class added there
  // but not here would be left out of the search.
  for (std::uint8_t device_class :
       {core::kDeviceClassGlove, core::kDeviceClassHand2, core::kDeviceClassExample}) {
    for (const auto& spec : virtual_resource_specs(device_class)) {
      if (spec.name != name || !spec.can_sub() || !spec.is_global()) continue;
      // One hidden match settles the answer for all classes, even when an earlier table held a
      // visible one, so the loop cannot stop at the first hit. "tf" is global and visible in the
      // glove table and absent from the others, giving true; "imu_data/palm" lacks the global flag
      // and gives false.
      if (spec.is_hidden()) return false;
      found = true;
    }
  }
  return found;
}

// Matches the whole name exactly. The pointer refers to a constant table entry, so it stays valid
// and the caller does not free it.
const ExecutorSpec* executor_spec_for_action(std::string_view action) noexcept {
  for (const auto& spec : kExecutors) {
    if (spec.action == action) return &spec;
  }
  return nullptr;
}

}  // namespace ovix::sdk

/*
 * Fills the resource table for a hand or a glove and builds the bytes of the messages and replies
 * behind some of those resources. Resources are first collected in a list that numbers them in
 * order of adding, then moved into node type 1; a hand also gets one node per joint. The message
 * builders keep no state of their own: sequence number, time and fault list come from the caller,
 * and expired faults are removed from that list as a side effect. Joints are indexed 0 to 19
 * throughout, four to a finger, and converted to other numberings where a record needs them.
 */
#include "device_layer.hpp"

#include <algorithm>

#include "core/records/rs485_bus.hpp"
#include "core/schema/types.hpp"
#include "support/glove_synth/emf_synth.hpp"

namespace ovix::sim {
namespace {

// Four joints per finger, counted from S1: index 6 is the second finger's S3.
std::string joint_label(std::size_t index) {
  return std::string(kFingers[index / 4]) + "/S" + std::to_string(index % 4 + 1);
}

// Seven bits per byte, lowest group first, with the top bit set on every byte but the last: 300
// becomes AC 02. The loop runs once even for 0, which therefore gives one zero byte.
std::vector<std::uint8_t> varint(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

}  // namespace

// Works joint by joint: a bad mode is reported for its own joint and does not hold back the
// others. Only a body that does not decode or has the wrong joint count is refused whole, and then
// `stored` is untouched.
std::optional<std::vector<std::uint8_t>> batch_mode_reply(std::span<const std::uint8_t> body,
                                                          std::vector<std::uint8_t>& stored) {
  auto modes = core::compact_decode<core::ControlModeVec>(body);
  if (!modes || modes->joints.size() != kHandJoints) return std::nullopt;
  std::vector<std::uint8_t> entries;
  std::uint8_t ok = 0;
  core::ControlModeVec now;
  // Starts from the stored modes, so a joint whose new mode is refused keeps its old one. If the
  // stored bytes do not decode, the joints start at 0.
  if (auto old = core::compact_decode<core::ControlModeVec>(stored)) now = *old;
  now.joints.resize(kHandJoints, 0);
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    const std::uint8_t mode = modes->joints[j];
    const bool valid = mode <= 5;
    if (valid) {
      now.joints[j] = mode;
      ++ok;
    }
    // Component numbers run five to a finger and joints use the first four: j = 3 gives 4, j = 4
    // gives 6, j = 19 gives 24. The skipped 5, 10, 15, 20 and 25 are the fingertips' numbers in
    // diag_frame_message().
    const std::uint8_t nid = static_cast<std::uint8_t>((j / 4) * 5 + j % 4 + 1);
    auto n = varint(nid);
    entries.insert(entries.end(), n.begin(), n.end());
    entries.push_back(valid ? 0 : 2);  // Ok, Error
    entries.push_back(0);              // no data
  }
  stored = core::compact_to_bytes(now);
  // Joint count and accepted count come first, then the entry list behind its own length. Each
  // entry takes three bytes here, so with one bad mode the reply starts 20, 19, 20 and is 63 bytes
  // long.
  std::vector<std::uint8_t> reply = {static_cast<std::uint8_t>(kHandJoints), ok};
  auto count = varint(kHandJoints);
  reply.insert(reply.end(), count.begin(), count.end());
  reply.insert(reply.end(), entries.begin(), entries.end());
  return reply;
}

namespace {

// Faults expire only when a message is built; there is no timer. One whose time is exactly now is
// already dropped, and one without a time stays until something else removes it.
void drop_expired(std::vector<InjectedFault>& faults) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(faults, [&](const InjectedFault& f) { return f.until && *f.until <= now; });
}

}  // namespace

std::vector<std::uint8_t> hms_codes_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                            std::vector<InjectedFault>& faults,
                                            std::uint32_t power_on_s) {
  // Has to come before the fields below, which test whether the list is empty; otherwise a fault
  // that has just run out would still be reported.
  drop_expired(faults);
  core::HmsCodesFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = timestamp_us;
  f.header.frame_id = "hms_codes";
  // The total is always ten hours ahead of this run: 120 s after power-on it reads 36120.
  f.power_on_total_s = 36'000 + power_on_s;
  f.power_on_s = power_on_s;
  // Zero while a fault is held. Once the last one goes it returns to the full time since power-on,
  // not to the time since that fault ended.
  f.fault_free_sec = faults.empty() ? power_on_s : 0;
  f.fault_rising = !faults.empty();
  // Faults that share a code keep the order of the list, because the sort below is stable.
  for (const auto& fault : faults) f.codes.push_back({fault.component, fault.code});
  // Listed by code, largest first, as the device lists them.
  std::stable_sort(f.codes.begin(), f.codes.end(),
                   [](const auto& a, const auto& b) { return a.code > b.code; });
  return core::compact_to_bytes(f);
}

std::vector<std::uint8_t> diag_frame_message(std::uint32_t seq, std::uint64_t timestamp_us,
                                             std::vector<InjectedFault>& faults,
                                             std::uint32_t power_on_s) {
  // Prunes the same kind of list as hms_codes_message(), so whichever message is built first after
  // the expiry removes the fault.
  drop_expired(faults);
  core::DiagFrame f;
  f.header.seq = seq;
  f.header.timestamp_us = timestamp_us;
  f.header.frame_id = "diag_frame";
  f.power_on_total_s = 36'000 + power_on_s;
  f.power_on_s = power_on_s;
  f.fault_free_s = faults.empty() ? power_on_s : 0;
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    core::DiagJoint joint;
    // Same numbering as in batch_mode_reply(), so a joint has one number in both records.
    joint.component_id = static_cast<std::uint8_t>((j / 4) * 5 + j % 4 + 1);
    joint.state = 1;
    joint.run_state = 1;
    joint.valid = 0x0F;
    joint.mcu_temp_max_c = 36.5f;
    joint.vbus_min_v = 23.9f;
    joint.current_rms_a = 0.2f;
    joint.current_peak_a = 0.4f;
    joint.sample_age_ms = 5;
    f.joints.push_back(joint);
  }
  // The five buses are numbered 31 to 35, clear of the joints and fingertips, which end at 25.
  for (std::uint8_t b = 0; b < 5; ++b) f.buses.push_back({static_cast<std::uint8_t>(31 + b), 1, 5});
  for (std::uint8_t t = 0; t < 5; ++t) {
    f.fingertips.push_back({static_cast<std::uint8_t>(5 * t + 5), 1, 1, 2});
  }
  f.imu = {1, 1, 200};
  // Codes stay in list order here, unlike in hms_codes_message(), which sorts them.
  for (const auto& fault : faults) f.codes.push_back({fault.component, fault.code, true});
  return core::compact_to_bytes(f);
}

// Built once on the first call and kept for the life of the process, so the returned reference
// stays valid and every call sees the same bytes.
const std::vector<std::uint8_t>& fingertip_jpeg() {
  static const std::vector<std::uint8_t> image = [] {
    // Start, a JFIF header, a baseline frame header of 64 x 48 pixels, a few entropy bytes
    // (with one stuffed 0xFF 0x00), end.
    std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                   'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                   0x00, 0x00, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x30,
                                   0x00, 0x40, 0x01, 0x01, 0x11, 0x00};
    // Values run from 0x10 to 0x6F and then wrap, so none of them is 0xFF, which would start a
    // marker inside the image data.
    for (int i = 0; i < 150; ++i) b.push_back(static_cast<std::uint8_t>(0x10 + i % 0x60));
    b.push_back(0xFF);
    b.push_back(0x00);
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
  }();
  return image;
}

std::vector<std::uint8_t> fingertip_data_message(std::uint32_t seq, std::uint64_t timestamp_us) {
  constexpr std::size_t kChunk = 64;
  const auto& image = fingertip_jpeg();
  // Rounded up so that the short tail gets a chunk of its own: the 187-byte image makes three
  // chunks of 64, 64 and 59 bytes.
  const std::size_t chunks = (image.size() + kChunk - 1) / kChunk;
  // The sequence number alone picks the chunk, so the image repeats every three messages: seq 5
  // gives chunk 2, starting at byte 128. A reader that joins midway has to wait for the next chunk
  // 0 to get a whole image.
  const std::size_t at = (seq % chunks) * kChunk;
  core::FingertipSensorData d;
  d.header.seq = seq;
  d.header.timestamp_us = timestamp_us;
  d.header.frame_id = "fingertip";
  d.info_digest = 0x5EED;
  d.data.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + kChunk)));
  return core::compact_to_bytes(d);
}

namespace {

/// The device layer's top-level resources as they are added, numbered from 100 in that order.
class LayerResources {
 public:
  // Any id set by the caller is overwritten. Ids follow the order of the calls, so inserting or
  // leaving out a resource shifts all later ones. Starting at 100 keeps them clear of 90 to 92,
  // which device_admin.cpp adds to the same node type.
  void add(SimResource r) {
    r.id = id_++;
    resources_.push_back(std::move(r));
  }
  void value(std::string path, std::uint16_t schema, std::uint8_t access,
             std::vector<std::uint8_t> bytes) {
    add({.path = std::move(path),
         .schema_id = schema,
         .access = access,
         .value = std::move(bytes)});
  }
  // A trigger can only be SET: it has no schema and no stored value, and what it does depends on
  // the behaviour given.
  void trigger(std::string path, Behaviour behaviour = Behaviour::Value) {
    add({.path = std::move(path), .schema_id = 0, .access = kSet, .behaviour = behaviour});
  }
  void stream(std::string path, std::uint16_t schema, unsigned hz, StreamKind kind) {
    add_stream(std::move(path), schema, hz, kind, false);
  }
  /// A stream whose rate a client may set.
  void rated_stream(std::string path, std::uint16_t schema, unsigned hz, StreamKind kind) {
    add_stream(std::move(path), schema, hz, kind, true);
  }
  /// Top-level paths: the resources join the system node's type.
  void join(ResourceTable& table) {
    // Moves the entries out of the list, so it belongs after the last add and is called once. If
    // the table has no type 1 yet, the resources go nowhere and no error is raised.
    for (auto& type : table.types) {
      if (type.type_id != 1) continue;
      for (auto& r : resources_) type.resources.push_back(std::move(r));
    }
  }

 private:
  // Streams can be subscribed to but neither read nor set; the flag is the only difference between
  // stream() and rated_stream().
  void add_stream(std::string path, std::uint16_t schema, unsigned hz, StreamKind kind,
                  bool rate_controllable) {
    add({.path = std::move(path),
         .schema_id = schema,
         .access = kSub,
         .priority = 2,
         .behaviour = Behaviour::Stream,
         .rate_hz = hz,
         .rate_controllable = rate_controllable,
         .stream = kind});
  }

  std::uint16_t id_ = 100;
  std::vector<SimResource> resources_;
};

/// Both kinds' fault codes: their stream, their history, their injection and their clearing.
void add_fault_resources(LayerResources& layer) {
  // Added first for both kinds, so the fault resources get the same ids, 100 to 103, on a hand and
  // on a glove.
  layer.stream("hms_codes", id_of<core::HmsCodesFrame>, 10, StreamKind::HmsCodes);
  core::HmsErrorHistory history;
  history.power_on_s = 1;
  history.entries = {{4, 0x0001, false, 2, 1'000'000, 2'000'000, 3'000'000}};
  layer.value("hms_history", id_of<core::HmsErrorHistory>, kGet, core::compact_to_bytes(history));
  layer.add({.path = "hms_inject",
             .schema_id = id_of<core::HmsErrorInject>,
             .access = kSet,
             .behaviour = Behaviour::Inject});
  layer.trigger("clear_fault", Behaviour::ClearFaults);
}

/// The glove's raw EMF measurements, the raw readings of its six IMUs and its tactile zones
/// (glove.hpp).
void add_glove_layer(LayerResources& layer, const SimOptions& o) {
  layer.rated_stream("emf_raw_data", id_of<core::EmfRawData>, 130, StreamKind::EmfRaw);
  // What the glove's EMF path reads once: the side and the calibration its frames are made with.
  layer.value(
      "hand_side", id_of<std::string>, kGet,
      core::compact_to_bytes(o.glove_hand_side.value_or(side_code(o) == 2 ? "right" : "left")));
  layer.value("emf_calib_data", id_of<core::EmfCalibrationData>, kGet,
              core::compact_to_bytes(test::glove_synth::sim_calibration()));
  // Without the option the path is missing from the table altogether, rather than present with an
  // empty value.
  if (o.emf_spatial_calib) {
    layer.value("emf_spatial_calib_data", id_of<core::EmfSpatialCalibrationData>, kGet,
                core::compact_to_bytes(test::glove_synth::sim_spatial_calibration()));
  }
  for (const char* part : {"palm", "thumb", "index", "middle", "ring", "pinky"}) {
    // Leaving out the palm also moves the ids of the five finger streams and of "tactile_zones"
    // down by one.
    if (o.glove_no_palm_imu && std::string_view(part) == "palm") continue;
    layer.rated_stream(std::string("imu_raw/") + part, id_of<core::ImuData>, 800,
                       StreamKind::GloveImu);
  }
  layer.rated_stream("tactile_zones", id_of<core::TactileZones>, 50, StreamKind::GloveZones);
}

/// The hand's settings of all joints at once, its side and mode, and its diagnostics.
void add_hand_settings(LayerResources& layer, const SimOptions& o) {
  core::ControlModeVec modes;
  modes.joints.assign(kHandJoints, 2);
  // The starting value is a full vector of 20 modes, the form that batch_mode_reply() decodes and
  // updates.
  layer.add({.path = "control_mode",
             .schema_id = id_of<core::ControlModeVec>,
             .access = kGet | kSet,
             .behaviour = Behaviour::BatchModes,
             .value = core::compact_to_bytes(modes)});
  core::MitParams mit;
  mit.joints.assign(kHandJoints, core::MitParam{2.5f, 0.05f});
  layer.value("mit_params", id_of<core::MitParams>, kGet | kSet, core::compact_to_bytes(mit));
  core::MotionProfileVec profiles;
  profiles.joints.assign(kHandJoints, core::MotionProfile{6.0f, 40.0f, 40.0f, 0.0f});
  // Joint 3, the first finger's S4, is the one joint whose profile differs from the others.
  profiles.joints[3].cmd_lpf_hz = 1000;
  layer.value("motion_profile", id_of<core::MotionProfileVec>, kGet | kSet,
              core::compact_to_bytes(profiles));
  core::EffortLimitVec effort;
  effort.joints.assign(kHandJoints, 1.5f);
  layer.value("effort_limit", id_of<core::EffortLimitVec>, kGet | kSet,
              core::compact_to_bytes(effort));
  // A number here, while the glove serves the same path as text, so a reader has to go by the
  // schema and not by the path alone.
  layer.value("hand_side", id_of<std::uint16_t>, kGet,
              core::compact_to_bytes(std::uint16_t{side_code(o)}));
  layer.value("device_mode", id_of<std::uint8_t>, kGet | kSet,
              core::compact_to_bytes(o.device_mode.value_or(std::uint8_t{0})));
  layer.value("comm_diag/hand", id_of<core::HandCommunicationDiagnostics>, kGet,
              core::compact_to_bytes(core::HandCommunicationDiagnostics{}));
  core::Rs485BusDiagnostics buses;
  buses.sample_time_ms = 1000;
  buses.window_ms = 1000;
  // The counters agree with each other: 998 answered and 2 failed make 1000 attempts, a loss of 2
  // per thousand. Keep them in step when changing one.
  for (auto& b : buses.buses) {
    b.request_attempt_total = 1000;
    b.response_ok_total = 998;
    b.response_failed_total = 2;
    b.response_loss_rate_permille = 2;
    b.valid = true;
  }
  // Wrapped twice: the record has its own encoder, and the resulting bytes are then sent as a
  // plain byte vector, which is what the schema names. A reader has to undo both steps.
  layer.value("rs485/bus_diagnostics", id_of<std::vector<std::uint8_t>>, kGet,
              core::compact_to_bytes(core::encode_rs485_bus_diagnostics(buses)));
  core::DiagSnapshotFrame snapshot;
  snapshot.power_on_s = 10;
  layer.value("diag_snapshot", id_of<core::DiagSnapshotFrame>, kGet,
              core::compact_to_bytes(snapshot));
  core::UpgradeCount upgrades;
  upgrades.sboard_ok = 3;
  // With the option set the path does not exist, which differs from a count of zero.
  if (!o.no_upgrade_count)
    layer.value("upgrade_count", id_of<core::UpgradeCount>, kGet, core::compact_to_bytes(upgrades));
}

/// The hand's diagnostics stream, fingertips, command sink, IMU and actions.
void add_hand_sensors(LayerResources& layer, const SimOptions& o) {
  layer.stream("diag_frame", id_of<core::DiagFrame>, 1, StreamKind::DiagFrame);
  for (const char* finger : kFingers) {
    // The option removes the data streams and, below, the info request and its chunk stream.
    // "fingertip/pinky/image" is added either way.
    if (o.no_fingertips) break;
    layer.rated_stream(std::string("fingertip/") + finger + "/data",
                       id_of<core::FingertipSensorData>, 50, StreamKind::FingertipData);
  }
  // Each fingertip's info record, asked for in chunks: the answers follow on the chunk stream.
  if (!o.no_fingertips) {
    layer.add({.path = "fingertip_info_req",
               .schema_id = id_of<core::FingertipInfoReq>,
               .access = kSet,
               .behaviour = Behaviour::FingertipInfo});
    // Its rate is fixed, unlike that of the data streams above.
    layer.stream("fingertip_info_chunk", id_of<core::FingertipInfoChunk>, 500,
                 StreamKind::FingertipInfoChunk);
  }
  layer.add({.path = "joint_command",
             .schema_id = id_of<core::JointCommandFrame>,
             .access = kPub,
             .behaviour = Behaviour::Sink});
  // A device resource named like one of the SDK's computed topics, with another value type:
  // it cannot stand in for the computed topic.
  layer.add({.path = "fingertip/pinky/image",
             .schema_id = id_of<core::FingertipSensorData>,
             .access = kSub});
  // The IMU's gear: its SET changes the native rate of the "imu" stream (native_rate.hpp).
  layer.add({.path = "rate/imu_native",
             .schema_id = id_of<std::uint16_t>,
             .access = kGet | kSet,
             .behaviour = Behaviour::NativeRate,
             .value = core::compact_to_bytes(std::uint16_t{200})});
  // Starts at 200 Hz, the value "rate/imu_native" holds at first, so the setting and the stream
  // agree until a client changes one of them.
  layer.rated_stream("imu", id_of<core::ImuData>, 200, StreamKind::Imu);
  for (const char* t : {"emergency_stop", "motor_enable", "motor_disable"}) layer.trigger(t);
}

/// Each joint is a node of its own ("thumb/S1" ...), holding the joint's resources.
void add_joint_nodes(ResourceTable& table) {
  // One node type serves all 20 joints, so its values are written once and are the same for each
  // joint at the start. Ids 1 to 3 count within this type and do not clash with the system node's.
  SimNodeType joint{6, {}};
  joint.resources.push_back({.id = 1,
                             .path = "position_command_contract",
                             .schema_id = id_of<std::uint16_t>,
                             .access = kGet,
                             .value = core::compact_to_bytes(std::uint16_t{1})});
  joint.resources.push_back({.id = 2,
                             .path = "rs485_diagnostics",
                             .schema_id = id_of<std::vector<std::uint8_t>>,
                             .access = kGet,
                             .value = {0x01, 0x00, 0x0A, 0xFF}});
  core::ErrorLog log;
  log.entries = {{0x0002, 1, 1'000'000, 500'000}};
  joint.resources.push_back({.id = 3,
                             .path = "error_log",
                             .schema_id = id_of<core::ErrorLog>,
                             .access = kGet,
                             .value = core::compact_to_bytes(log)});
  table.types.push_back(std::move(joint));
  for (std::size_t j = 0; j < kHandJoints; ++j) {
    // Node ids are 101 to 120 without gaps, unlike the component numbers: joint index 6 is node
    // 107 but component 8.
    table.nodes.push_back({static_cast<std::uint16_t>(101 + j), 6, joint_label(j)});
  }
}

}  // namespace

// The table must already hold node type 1 when this is called. Each kind joins its list only after
// all its resources are added. The glove returns early and gets no joint nodes.
void add_device_layer_resources(ResourceTable& table, const SimOptions& o) {
  LayerResources layer;
  add_fault_resources(layer);
  if (o.kind == Kind::Glove) {
    add_glove_layer(layer, o);
    layer.join(table);
    return;
  }
  add_hand_settings(layer, o);
  add_hand_sensors(layer, o);
  layer.join(table);
  add_joint_nodes(table);
}

}  // namespace ovix::sim

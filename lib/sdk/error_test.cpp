/*
 * Pins the exact wording of both SDK error classes by building each error through its static
 * factory and comparing the result with literal text. Two table tests carry most of the checks:
 * every row passes through `message()`, the fmt formatter and `debug()`, so a change to any
 * displayed string has to be made here as well. The smaller tests cover what a table row can't
 * show well: escaping, the list overloads, equality after copy and move, and access to nested
 * errors. No state is shared between tests, so they can run in any order.
 */
#include "sdk/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ovix::sdk {
namespace {

// One row of the SdkError table: an error already built by its factory, and the two texts it must
// produce. The texts are pointers to string literals, which live for the whole program, so the row
// owns nothing but the error.
struct SdkCase {
  SdkError error;
  const char* message;
  const char* debug;
};

// (Over 100 lines for its table alone: one row per error variant.)
TEST(SdkError, EveryVariantHasItsDisplayAndDebugText) {
  // ExecuteError takes five rows because its code is formatted by width and case. Code 10 pads to
  // 0x000A, 0x42 to 0x0042, 0x410a turns into upper-case 0x410A, and 0x12345678 keeps all eight
  // digits, since four is a minimum and not a limit. The debug form prints the same code in
  // decimal, so 0x4109 appears as 16649. SchemaMismatch follows the same split: id 21 displays as
  // 0x0015 but stays 21 in the debug form.
  const std::vector<SdkCase> cases = {
      {SdkError::device_not_found(), "Device not found", "DeviceNotFound"},
      {SdkError::multiple_devices_found(2, "ZH2J001, ZH2K002"),
       "Found 2 devices, please specify SN to connect. Available: ZH2J001, ZH2K002",
       R"(MultipleDevicesFound { count: 2, sns: "ZH2J001, ZH2K002" })"},
      {SdkError::device_mismatch("hand", "joint/state"),
       "Device mismatch: expected hand device, missing resource 'joint/state'",
       R"(DeviceMismatch { expected: "hand", missing_resource: "joint/state" })"},
      {SdkError::ambiguous_path("joint/state", "left, right"),
       "Ambiguous path 'joint/state': multiple devices connected [left, right]. Use "
       "'/device_name/...' format or operate via OvixDevice handle.",
       R"(AmbiguousPath { path: "joint/state", connected_devices: "left, right" })"},
      {SdkError::invalid_path_format("//x", "empty segment"),
       "Invalid path format '//x': empty segment",
       R"(InvalidPathFormat { path: "//x", reason: "empty segment" })"},
      {SdkError::path_not_found("a/b"), "Path not found: a/b", R"(PathNotFound("a/b"))"},
      {SdkError::param_not_set("cfg/rate"), "Parameter not set: cfg/rate",
       R"(ParamNotSet("cfg/rate"))"},
      {SdkError::schema_mismatch(21, 5, "rate/request"),
       "Schema mismatch at 'rate/request': expected 0x0015, got 0x0005",
       R"(SchemaMismatch { expected: 21, actual: 5, path: "rate/request" })"},
      {SdkError::profile_required("joint/target", "load a profile first"),
       "Profile required for 'joint/target': load a profile first",
       R"(ProfileRequired { path: "joint/target", hint: "load a profile first" })"},
      {SdkError::dependency_not_met("virtual/pose", "joint/state"),
       "Dependency not met for virtual resource 'virtual/pose': missing 'joint/state'",
       R"(DependencyNotMet { path: "virtual/pose", missing: "joint/state" })"},
      {SdkError::algorithm_error("singular"), "Algorithm error: singular",
       R"(AlgorithmError("singular"))"},
      {SdkError::disconnected(), "Device disconnected", "Disconnected"},
      {SdkError::connection_timeout(),
       "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) Device "
       "static IP configuration 3) Firewall settings",
       "ConnectionTimeout"},
      {SdkError::operation_timeout(), "Operation timeout - device not responding",
       "OperationTimeout"},
      {SdkError::serialize_error(), "Serialization error", "SerializeError"},
      {SdkError::deserialize_error("short"), "Deserialization error: short",
       R"(DeserializeError("short"))"},
      {SdkError::no_data(), "No data available", "NoData"},
      {SdkError::stream_closed(), "Stream closed", "StreamClosed"},
      {SdkError::unsupported_operation("reboot"), "Unsupported operation: reboot",
       R"(UnsupportedOperation("reboot"))"},
      {SdkError::invalid_device_name("", "device name cannot be empty"),
       "Invalid device name '': device name cannot be empty",
       R"(InvalidDeviceName { name: "", reason: "device name cannot be empty" })"},
      {SdkError::access_denied("info/sn", "SET"),
       "Access denied for 'info/sn': resource does not support SET operation",
       R"(AccessDenied { path: "info/sn", required: "SET" })"},
      {SdkError::clock_jump(-1500000, 20),
       "Client wall clock jumped during sync: utc_delta=-1500000us, mono_delta=20us",
       "ClockJump { utc_delta_us: -1500000, mono_delta_us: 20 }"},
      {SdkError::invalid_config("rate 0"), "Invalid configuration: rate 0",
       R"(InvalidConfig("rate 0"))"},
      {SdkError::invalid_data("NaN"), "Invalid data: NaN", R"(InvalidData("NaN"))"},
      {SdkError::internal("path conflict: expected table but found value"),
       "Internal error: path conflict: expected table but found value",
       R"(Internal("path conflict: expected table but found value"))"},
      {SdkError::upgrade_already_in_progress("hand-left"),
       "Upgrade already in progress for device 'hand-left'. Please wait for the current upgrade "
       "to complete.",
       R"(UpgradeAlreadyInProgress { device_name: "hand-left" })"},
      {SdkError::tactile_calibration_already_in_progress("hand-left"),
       "Tactile calibration already in progress for device 'hand-left'. Please wait for the "
       "current calibration to complete.",
       R"(TactileCalibrationAlreadyInProgress { device_name: "hand-left" })"},
      {SdkError::execute_error("calibrate", 0x4109, "x"), "Execute error [calibrate] (0x4109): x",
       R"(ExecuteError { operation: "calibrate", code: 16649, message: "x" })"},
      {SdkError::execute_error("zero", 10, "busy"), "Execute error [zero] (0x000A): busy",
       R"(ExecuteError { operation: "zero", code: 10, message: "busy" })"},
      {SdkError::execute_error("calibrate", 0x410a, "x"), "Execute error [calibrate] (0x410A): x",
       R"(ExecuteError { operation: "calibrate", code: 16650, message: "x" })"},
      {SdkError::execute_error("calibrate", 0x42, "x"), "Execute error [calibrate] (0x0042): x",
       R"(ExecuteError { operation: "calibrate", code: 66, message: "x" })"},
      {SdkError::execute_error("calibrate", 0x12345678, "x"),
       "Execute error [calibrate] (0x12345678): x",
       R"(ExecuteError { operation: "calibrate", code: 305419896, message: "x" })"},
      {SdkError::ambiguous_handedness("left", "ZH2J001, ZH2J002"),
       "Multiple left devices found via scan: [ZH2J001, ZH2J002]. Connect by SN explicitly to "
       "disambiguate.",
       R"(AmbiguousHandedness { handedness: "left", found_sns: "ZH2J001, ZH2J002" })"},
      {SdkError::session_already_exists(),
       "Session already exists on device (another session is active; disconnect and retry after "
       "the heartbeat timeout)",
       "SessionAlreadyExists"},
      {SdkError::node_offline("finger 2"),
       "Node offline: the target node is not on the bus, so the request was never sent (check "
       "that the node is connected and powered; retrying will not help): finger 2",
       R"(NodeOffline("finger 2"))"},
      {SdkError::resource_busy("calibrating"), "Resource busy: calibrating",
       R"(ResourceBusy("calibrating"))"},
      {SdkError::storage("disk full"), "Storage error: disk full", R"(Storage("disk full"))"},
      {SdkError::operation_timeout_with_context("waiting for ack"),
       "Operation timeout: waiting for ack", R"(OperationTimeoutWithContext("waiting for ack"))"},
  };
  // Gathers the distinct kinds seen in the table. A set ignores repeats, so the five ExecuteError
  // rows count once and the size can be compared with the number of kinds.
  std::set<SdkError::Kind> kinds;
  for (const SdkCase& c : cases) {
    // Every row runs through the same three expectations, so a failure's line number alone would
    // not tell which row broke. The trace adds the expected debug text, which differs from row to
    // row, to each failure message in this scope.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    // Goes through the `fmt::formatter` specialization instead of calling `message()` directly.
    // With a plain "{}" the two must agree, so logging an error prints its display text and not
    // its debug form.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    kinds.insert(c.error.kind());
  }
  // Guards the table's completeness. `kKindCount` is a constant written by hand beside the enum,
  // so a new kind needs three edits together: the enumerator, the constant and a row here. Raising
  // the constant without adding a row makes this fail with 33 or fewer kinds against the larger
  // count.
  EXPECT_EQ(kinds.size(), SdkError::kKindCount) << "a variant is missing from the table";
}

TEST(SdkError, DebugFormEscapesQuotesAndBackslashes) {
  // The input is the five characters a"b\c. The quote and the backslash each gain a leading
  // backslash, so the quoted text in the debug form can't end early.
  EXPECT_EQ(SdkError::path_not_found(R"(a"b\c)").debug(), R"(PathNotFound("a\"b\\c"))");
  // The name holds a real newline, while the raw string expects a backslash followed by the letter
  // n. The debug form therefore stays on one line whatever the text contains.
  EXPECT_EQ(SdkError::invalid_device_name("x\ny", "r").debug(),
            R"(InvalidDeviceName { name: "x\ny", reason: "r" })");
}

// Exercises the span overloads, which build the joined text themselves; the table above passes
// strings that are already joined.
TEST(SdkError, ListsAreJoinedWithCommas) {
  const std::vector<std::string> sns = {"ZH2J001", "ZH2K002", "ZG1E003"};
  EXPECT_EQ(SdkError::multiple_devices_found(3, sns).message(),
            "Found 3 devices, please specify SN to connect. Available: ZH2J001, ZH2K002, ZG1E003");
  const std::vector<std::string> one = {"left"};
  // A single element gets no separator, so the joined text is the element itself. It is read
  // through `detail()` because `text()` holds the path for this kind.
  EXPECT_EQ(SdkError::ambiguous_path("a", one).detail(), "left");
  // An empty list joins to an empty string and leaves bare brackets in the message. The vector
  // type is spelled out because a plain `{}` would fit both the string and the span overload.
  EXPECT_EQ(SdkError::ambiguous_handedness("right", std::vector<std::string>{}).message(),
            "Multiple right devices found via scan: []. Connect by SN explicitly to "
            "disambiguate.");
}

// Equality is the defaulted member-wise one, so two errors are equal only if kind, texts, numbers
// and device status all match.
TEST(SdkError, IsAComparableValue) {
  const SdkError a = SdkError::execute_error("calibrate", 1, "m");
  // Copies first and moves from the copy, so `a` stays intact as the reference for the comparisons
  // below.
  SdkError moved = a;
  const SdkError b = std::move(moved);
  EXPECT_EQ(a, b);
  // Differs from `a` in the code alone, which shows that the numeric fields take part in equality
  // as well as the texts.
  EXPECT_NE(a, SdkError::execute_error("calibrate", 2, "m"));
  EXPECT_EQ(a.code(), 1);
  EXPECT_EQ(a.text(), "calibrate");
  EXPECT_EQ(a.detail(), "m");
}

// The HandError counterpart of the row type above, with the same roles for its two literals.
struct HandCase {
  HandError error;
  const char* message;
  const char* debug;
};

TEST(HandError, EveryVariantHasItsDisplayAndDebugText) {
  // PartialFailure has two rows. The display text gives only the two counts, while the debug form
  // also lists the individual errors, each in its own debug form, so the nested Timeout and
  // Sdk(Disconnected) appear inside the brackets. The joint index row uses 20, the first value
  // past the valid range of 0 to 19.
  const std::vector<HandCase> cases = {
      {HandError::timeout("thumb_cmc"), "joint timeout: thumb_cmc",
       R"(Timeout { joint: "thumb_cmc" })"},
      {HandError::joint_offline("joint/3"), "joint offline: joint/3",
       R"(JointOffline { joint_path: "joint/3" })"},
      {HandError::calibration_failed("joint/3", "stalled"),
       "calibration failed: joint/3 (result: stalled)",
       R"(CalibrationFailed { joint_path: "joint/3", result: "stalled" })"},
      {HandError::invalid_joint_index(20), "invalid joint index: 20 (valid: 0..=19)",
       "InvalidJointIndex { index: 20 }"},
      {HandError::device_mode_verify_failed(2, 255),
       "device_mode verify failed: wrote 2, read back 255",
       "DeviceModeVerifyFailed { expected: 2, actual: 255 }"},
      {HandError::control_mode_set_failed("timeout"), "control_mode SET failed: timeout",
       R"(ControlModeSetFailed { details: "timeout" })"},
      {HandError::control_mode_verify_failed("joint 4 is 1"),
       "control_mode verification failed: joint 4 is 1",
       R"(ControlModeVerifyFailed { details: "joint 4 is 1" })"},
      {HandError::position_command_low_pass_cutoff_set_failed("nack"),
       "position_command_low_pass_cutoff_frequency SET failed, other joints may already be "
       "updated: nack",
       R"(PositionCommandLowPassCutoffSetFailed { details: "nack" })"},
      {HandError::inconsistent_readback("control_mode", "joint 0 is 2"),
       "control_mode is not uniform across the 20 joints: joint 0 is 2",
       R"(InconsistentReadback { resource: "control_mode", details: "joint 0 is 2" })"},
      {HandError::invalid_control_mode(9), "invalid control mode: 9",
       "InvalidControlMode { value: 9 }"},
      {HandError::invalid_handedness(0),
       "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)",
       "InvalidHandedness { value: 0 }"},
      {HandError::invalid_parameter("kp < 0"), "invalid parameter: kp < 0",
       R"(InvalidParameter { reason: "kp < 0" })"},
      {HandError::tactile_status_timeout(), "tactile status query timed out (state stayed Pending)",
       "TactileStatusTimeout"},
      {HandError::tactile_status_invalid(), "tactile status returned invalid data",
       "TactileStatusInvalid"},
      {HandError::tactile_offline("index"),
       "tactile node offline: index (node not on the bus; check that the fingertip module is "
       "connected)",
       R"(TactileOffline { finger: "index" })"},
      {HandError::tactile_sn_invalid(12),
       "tactile serial number response was 12 bytes, expected 14", "TactileSnInvalid { len: 12 }"},
      {HandError::tactile_sn_not_ascii("[0x01]"),
       "tactile serial number contains non-printable-ASCII bytes: [0x01]",
       R"(TactileSnNotAscii { bytes: "[0x01]" })"},
      {HandError::partial_failure(3, 20, {}), "partial failure: 3 of 20 operations failed",
       "PartialFailure(3, 20, [])"},
      {HandError::partial_failure(
           2, 20, {HandError::timeout("a"), HandError::sdk(SdkError::disconnected())}),
       "partial failure: 2 of 20 operations failed",
       R"(PartialFailure(2, 20, [Timeout { joint: "a" }, Sdk(Disconnected)]))"},
      {HandError::sdk(SdkError::path_not_found("x")), "sdk error: Path not found: x",
       R"(Sdk(PathNotFound("x")))"},
  };
  // This loop collects no kinds, so a new HandError kind is covered only once a row for it is
  // added by hand.
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(HandError, KeepsTheWrappedAndIndividualErrors) {
  const HandError wrapped = HandError::sdk(SdkError::no_data());
  // ASSERT stops the test here on a null pointer; with EXPECT the next line would still run and
  // dereference it.
  ASSERT_NE(wrapped.sdk_error(), nullptr);
  EXPECT_EQ(*wrapped.sdk_error(), SdkError::no_data());
  // Every HandError holds an SdkError member that starts out as DeviceNotFound. A kind other than
  // Sdk must report nullptr so that this placeholder never passes for a real wrapped error.
  EXPECT_EQ(HandError::timeout("a").sdk_error(), nullptr);
  // The braces copy `wrapped` into the vector, so it can still be compared with the stored element
  // below.
  const HandError partial = HandError::partial_failure(1, 2, {wrapped});
  // Checked with ASSERT because indexing an empty vector on the next line would be undefined
  // behaviour.
  ASSERT_EQ(partial.errors().size(), 1u);
  EXPECT_EQ(partial.errors()[0], wrapped);
}

}  // namespace
}  // namespace ovix::sdk

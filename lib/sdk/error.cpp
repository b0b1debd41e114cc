/*
 * Builds the two error types SdkError and HandError and renders them as text. A factory sets the
 * kind and stores its arguments in a few generic slots (texts, numbers, nested errors), so what a
 * slot means depends on the kind alone. message() gives a sentence for people and debug() a form
 * that names the variant and often its fields; both switch on the kind and read back the slots its
 * factory filled. A factory and its cases in both functions must therefore change together. A
 * HandError can wrap an SdkError or a list of further HandErrors, which debug() renders in turn.
 */
#include "sdk/error.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/text/debug_text.hpp"
#include "base/text/split.hpp"

namespace ovix::sdk {
namespace {

using base::debug_quoted;

// Ties the count to this enumerator being the last one. A kind appended after it has to move this
// check along with the count and the name table.
static_assert(static_cast<std::size_t>(SdkError::Kind::OperationTimeoutWithContext) + 1 ==
              SdkError::kKindCount);

// Indexed by the kind's numeric value, so the names must stand in the order of the enumerators.
// The compiler does not check that order: a swapped pair would build and print the wrong names,
// and a missing entry would leave an empty name at the end.
constexpr std::array<std::string_view, SdkError::kKindCount> kSdkNames = {
    "DeviceNotFound",
    "MultipleDevicesFound",
    "DeviceMismatch",
    "AmbiguousPath",
    "InvalidPathFormat",
    "PathNotFound",
    "ParamNotSet",
    "SchemaMismatch",
    "ProfileRequired",
    "DependencyNotMet",
    "AlgorithmError",
    "Disconnected",
    "ConnectionTimeout",
    "OperationTimeout",
    "SerializeError",
    "DeserializeError",
    "NoData",
    "StreamClosed",
    "UnsupportedOperation",
    "InvalidDeviceName",
    "AccessDenied",
    "ClockJump",
    "InvalidConfig",
    "InvalidData",
    "Internal",
    "UpgradeAlreadyInProgress",
    "TactileCalibrationAlreadyInProgress",
    "ExecuteError",
    "AmbiguousHandedness",
    "SessionAlreadyExists",
    "NodeOffline",
    "ResourceBusy",
    "Storage",
    "OperationTimeoutWithContext",
};

}  // namespace

// The bounds check turns a value outside the table into "Unknown" instead of reading past its end.
// The views point at string literals, so they stay valid for the whole run.
std::string_view debug_name(SdkError::Kind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kSdkNames.size() ? kSdkNames[index] : std::string_view("Unknown");
}

// ---- SdkError ----

// Factories that keep their arguments in the error's text, detail and number slots.
#define OVIX_ONE_TEXT(Type, fn, kind) \
  Type Type::fn(std::string text) {   \
    Type e(Kind::kind);               \
    e.text_ = std::move(text);        \
    return e;                         \
  }
// The names given for a and b become the parameter names of the generated function. The first
// argument lands in text_ and the second in detail_, the order in which message() and debug() read
// them.
#define OVIX_TWO_TEXTS(Type, fn, kind, a, b)    \
  Type Type::fn(std::string a, std::string b) { \
    Type e(Kind::kind);                         \
    e.text_ = std::move(a);                     \
    e.detail_ = std::move(b);                   \
    return e;                                   \
  }
// Number is the parameter type callers see; whatever its width, the value goes into first_, the
// slot that message() and debug() print.
#define OVIX_ONE_NUMBER(Type, fn, kind, Number) \
  Type Type::fn(Number value) {                 \
    Type e(Kind::kind);                         \
    e.first_ = value;                           \
    return e;                                   \
  }

// Each use expands to a complete function definition, which is why no semicolon follows. The class
// is passed in because HandError's factories further down use the same macros. For the two-text
// kinds, swapping the last two names changes only the signature, not which slot an argument fills.
OVIX_ONE_TEXT(SdkError, path_not_found, PathNotFound)
OVIX_ONE_TEXT(SdkError, param_not_set, ParamNotSet)
OVIX_ONE_TEXT(SdkError, algorithm_error, AlgorithmError)
OVIX_ONE_TEXT(SdkError, deserialize_error, DeserializeError)
OVIX_ONE_TEXT(SdkError, unsupported_operation, UnsupportedOperation)
OVIX_ONE_TEXT(SdkError, invalid_config, InvalidConfig)
OVIX_ONE_TEXT(SdkError, invalid_data, InvalidData)
OVIX_ONE_TEXT(SdkError, internal, Internal)
OVIX_ONE_TEXT(SdkError, upgrade_already_in_progress, UpgradeAlreadyInProgress)
OVIX_ONE_TEXT(SdkError, tactile_calibration_already_in_progress,
              TactileCalibrationAlreadyInProgress)
OVIX_ONE_TEXT(SdkError, node_offline, NodeOffline)
OVIX_ONE_TEXT(SdkError, resource_busy, ResourceBusy)
OVIX_ONE_TEXT(SdkError, storage, Storage)
OVIX_ONE_TEXT(SdkError, operation_timeout_with_context, OperationTimeoutWithContext)
OVIX_TWO_TEXTS(SdkError, device_mismatch, DeviceMismatch, expected, missing_resource)
OVIX_TWO_TEXTS(SdkError, ambiguous_path, AmbiguousPath, path, connected_devices)
OVIX_TWO_TEXTS(SdkError, invalid_path_format, InvalidPathFormat, path, reason)
OVIX_TWO_TEXTS(SdkError, profile_required, ProfileRequired, path, hint)
OVIX_TWO_TEXTS(SdkError, dependency_not_met, DependencyNotMet, path, missing)
OVIX_TWO_TEXTS(SdkError, invalid_device_name, InvalidDeviceName, name, reason)
OVIX_TWO_TEXTS(SdkError, access_denied, AccessDenied, path, required)
OVIX_TWO_TEXTS(SdkError, ambiguous_handedness, AmbiguousHandedness, handedness, found_sns)

SdkError SdkError::multiple_devices_found(std::uint64_t count, std::string sns) {
  // The count has a slot of its own and is taken as given; it is not compared with the serials
  // listed in the text.
  SdkError e(Kind::MultipleDevicesFound);
  e.count_ = count;
  e.text_ = std::move(sns);
  return e;
}

SdkError SdkError::multiple_devices_found(std::uint64_t count, std::span<const std::string> sns) {
  // Joins the serials into one text, so "A1" and "B2" are stored as "A1, B2", and leaves the rest
  // to the overload above.
  return multiple_devices_found(count, base::join(sns, ", "));
}

SdkError SdkError::ambiguous_path(std::string path,
                                  std::span<const std::string> connected_devices) {
  // Hands the joined list to the two-string overload generated by the macro. The error keeps the
  // devices only as this one text, not as separate entries.
  return ambiguous_path(std::move(path), base::join(connected_devices, ", "));
}

SdkError SdkError::ambiguous_handedness(std::string handedness,
                                        std::span<const std::string> found_sns) {
  // Joined like the list of ambiguous_path, then passed to the generated two-string overload.
  return ambiguous_handedness(std::move(handedness), base::join(found_sns, ", "));
}

SdkError SdkError::schema_mismatch(std::uint16_t expected, std::uint16_t actual, std::string path) {
  // a_ and b_ are shared number slots: schema ids here, time differences in clock_jump, a result
  // code in execute_error. They can be read only with the kind in hand.
  SdkError e(Kind::SchemaMismatch);
  e.a_ = expected;
  e.b_ = actual;
  e.text_ = std::move(path);
  return e;
}

SdkError SdkError::clock_jump(std::int64_t utc_delta_us, std::int64_t mono_delta_us) {
  // Both differences are signed, so a clock that went backwards keeps its negative value.
  SdkError e(Kind::ClockJump);
  e.a_ = utc_delta_us;
  e.b_ = mono_delta_us;
  return e;
}

SdkError SdkError::execute_error(std::string operation, std::uint32_t code, std::string message) {
  // Uses both text slots and one number: the operation in text_, the device's or caller's message
  // in detail_, the code in a_. message() and debug() read the code back through code().
  SdkError e(Kind::ExecuteError);
  e.text_ = std::move(operation);
  e.a_ = code;
  e.detail_ = std::move(message);
  return e;
}

// The switch has no default, which lets compilers that check enum switches warn about a kind
// without a case. Texts from the slots are inserted as they are, without the quoting that debug()
// applies.
std::string SdkError::message() const {
  switch (kind_) {
    case Kind::DeviceNotFound:
      return "Device not found";
    case Kind::MultipleDevicesFound:
      return fmt::format("Found {} devices, please specify SN to connect. Available: {}", count_,
                         text_);
    case Kind::DeviceMismatch:
      return fmt::format("Device mismatch: expected {} device, missing resource '{}'", text_,
                         detail_);
    case Kind::AmbiguousPath:
      return fmt::format(
          "Ambiguous path '{}': multiple devices connected [{}]. Use '/device_name/...' format "
          "or operate via OvixDevice handle.",
          text_, detail_);
    case Kind::InvalidPathFormat:
      return fmt::format("Invalid path format '{}': {}", text_, detail_);
    case Kind::PathNotFound:
      return fmt::format("Path not found: {}", text_);
    case Kind::ParamNotSet:
      return fmt::format("Parameter not set: {}", text_);
    case Kind::SchemaMismatch:
      // The width of 6 includes the 0x prefix, so the ids show at least four digits: 18 is printed
      // as 0x0012.
      return fmt::format("Schema mismatch at '{}': expected {:#06x}, got {:#06x}", text_,
                         expected_schema(), actual_schema());
    case Kind::ProfileRequired:
      return fmt::format("Profile required for '{}': {}", text_, detail_);
    case Kind::DependencyNotMet:
      return fmt::format("Dependency not met for virtual resource '{}': missing '{}'", text_,
                         detail_);
    case Kind::AlgorithmError:
      return fmt::format("Algorithm error: {}", text_);
    case Kind::Disconnected:
      return "Device disconnected";
    case Kind::ConnectionTimeout:
      return "Connection timeout - please check: 1) Device IP is reachable (same subnet) 2) "
             "Device static IP configuration 3) Firewall settings";
    case Kind::OperationTimeout:
      return "Operation timeout - device not responding";
    case Kind::SerializeError:
      return "Serialization error";
    case Kind::DeserializeError:
      return fmt::format("Deserialization error: {}", text_);
    case Kind::NoData:
      return "No data available";
    case Kind::StreamClosed:
      return "Stream closed";
    case Kind::UnsupportedOperation:
      return fmt::format("Unsupported operation: {}", text_);
    case Kind::InvalidDeviceName:
      return fmt::format("Invalid device name '{}': {}", text_, detail_);
    case Kind::AccessDenied:
      // detail_ holds the operation that was required and is placed inside the sentence, so it
      // should be a word such as "write" rather than a sentence of its own.
      return fmt::format("Access denied for '{}': resource does not support {} operation", text_,
                         detail_);
    case Kind::ClockJump:
      return fmt::format("Client wall clock jumped during sync: utc_delta={}us, mono_delta={}us",
                         a_, b_);
    case Kind::InvalidConfig:
      return fmt::format("Invalid configuration: {}", text_);
    case Kind::InvalidData:
      return fmt::format("Invalid data: {}", text_);
    case Kind::Internal:
      return fmt::format("Internal error: {}", text_);
    case Kind::UpgradeAlreadyInProgress:
      return fmt::format(
          "Upgrade already in progress for device '{}'. Please wait for the current upgrade to "
          "complete.",
          text_);
    case Kind::TactileCalibrationAlreadyInProgress:
      return fmt::format(
          "Tactile calibration already in progress for device '{}'. Please wait for the current "
          "calibration to complete.",
          text_);
    case Kind::ExecuteError:
      // The code is padded to four upper-case digits and grows beyond that when needed: 31 gives
      // 0x001F and 0x12345 stays 0x12345.
      return fmt::format("Execute error [{}] (0x{:04X}): {}", text_, code(), detail_);
    case Kind::AmbiguousHandedness:
      return fmt::format(
          "Multiple {} devices found via scan: [{}]. Connect by SN explicitly to disambiguate.",
          text_, detail_);
    case Kind::SessionAlreadyExists:
      return "Session already exists on device (another session is active; disconnect and retry "
             "after the heartbeat timeout)";
    case Kind::NodeOffline:
      return fmt::format(
          "Node offline: the target node is not on the bus, so the request was never sent (check "
          "that the node is connected and powered; retrying will not help): {}",
          text_);
    case Kind::ResourceBusy:
      return fmt::format("Resource busy: {}", text_);
    case Kind::Storage:
      return fmt::format("Storage error: {}", text_);
    case Kind::OperationTimeoutWithContext:
      return fmt::format("Operation timeout: {}", text_);
  }
  // Reached only with a value that is no enumerator; the message is then empty, while debug()
  // gives "Unknown".
  return {};
}

// Produces three shapes: the bare name for kinds without data, the name with labelled fields in
// braces, and the name with one unlabelled text in parentheses. Doubled braces in the format
// strings are fmt's escape for a literal brace.
std::string SdkError::debug() const {
  const std::string_view name = debug_name(kind_);
  // The arguments are only labels; the values are always text_ and then detail_. The labels must
  // follow the order of the factory's parameters, as in two("path", "reason") for
  // invalid_path_format(path, reason).
  const auto two = [&](std::string_view a, std::string_view b) {
    return fmt::format("{} {{ {}: {}, {}: {} }}", name, a, debug_quoted(text_), b,
                       debug_quoted(detail_));
  };
  // The same shape for kinds that keep a single text but show it under a field name.
  const auto one_field = [&](std::string_view a) {
    return fmt::format("{} {{ {}: {} }}", name, a, debug_quoted(text_));
  };
  switch (kind_) {
    case Kind::DeviceNotFound:
    case Kind::Disconnected:
    case Kind::ConnectionTimeout:
    case Kind::OperationTimeout:
    case Kind::SerializeError:
    case Kind::NoData:
    case Kind::StreamClosed:
    case Kind::SessionAlreadyExists:
      return std::string(name);
    case Kind::MultipleDevicesFound:
      // Written out because the first field comes from count_, which the two helper lambdas do not
      // read.
      return fmt::format("MultipleDevicesFound {{ count: {}, sns: {} }}", count_,
                         debug_quoted(text_));
    case Kind::DeviceMismatch:
      return two("expected", "missing_resource");
    case Kind::AmbiguousPath:
      return two("path", "connected_devices");
    case Kind::InvalidPathFormat:
      return two("path", "reason");
    case Kind::SchemaMismatch:
      // The ids are decimal here and hexadecimal in message(): the same id reads 18 in one and
      // 0x0012 in the other.
      return fmt::format("SchemaMismatch {{ expected: {}, actual: {}, path: {} }}",
                         expected_schema(), actual_schema(), debug_quoted(text_));
    case Kind::ProfileRequired:
      return two("path", "hint");
    case Kind::DependencyNotMet:
      return two("path", "missing");
    case Kind::InvalidDeviceName:
      return two("name", "reason");
    case Kind::AccessDenied:
      return two("path", "required");
    case Kind::ClockJump:
      return fmt::format("ClockJump {{ utc_delta_us: {}, mono_delta_us: {} }}", a_, b_);
    case Kind::UpgradeAlreadyInProgress:
    case Kind::TactileCalibrationAlreadyInProgress:
      return one_field("device_name");
    case Kind::ExecuteError:
      // The code is decimal here, so 31 matches 0x001F in message().
      return fmt::format("ExecuteError {{ operation: {}, code: {}, message: {} }}",
                         debug_quoted(text_), code(), debug_quoted(detail_));
    case Kind::AmbiguousHandedness:
      return two("handedness", "found_sns");
    // These kinds have one text without a field name. A new kind built by the one-text macro
    // belongs in this group, unless its field should be labelled as in one_field.
    case Kind::PathNotFound:
    case Kind::ParamNotSet:
    case Kind::AlgorithmError:
    case Kind::DeserializeError:
    case Kind::UnsupportedOperation:
    case Kind::InvalidConfig:
    case Kind::InvalidData:
    case Kind::Internal:
    case Kind::NodeOffline:
    case Kind::ResourceBusy:
    case Kind::Storage:
    case Kind::OperationTimeoutWithContext:
      return fmt::format("{}({})", name, debug_quoted(text_));
  }
  // For a value outside the enum, debug_name has already supplied "Unknown".
  return std::string(name);
}

// ---- HandError ----

OVIX_ONE_TEXT(HandError, timeout, Timeout)
OVIX_ONE_TEXT(HandError, joint_offline, JointOffline)
OVIX_TWO_TEXTS(HandError, calibration_failed, CalibrationFailed, joint_path, result)
OVIX_ONE_NUMBER(HandError, invalid_joint_index, InvalidJointIndex, std::uint64_t)

HandError HandError::device_mode_verify_failed(std::uint8_t expected, std::uint8_t actual) {
  // first_ is the value written and second_ the one read back; message() words them in that order,
  // so swapping them would reverse its meaning.
  HandError e(Kind::DeviceModeVerifyFailed);
  e.first_ = expected;
  e.second_ = actual;
  return e;
}

OVIX_ONE_TEXT(HandError, control_mode_set_failed, ControlModeSetFailed)
OVIX_ONE_TEXT(HandError, control_mode_verify_failed, ControlModeVerifyFailed)
OVIX_ONE_TEXT(HandError, position_command_low_pass_cutoff_set_failed,
              PositionCommandLowPassCutoffSetFailed)

HandError HandError::inconsistent_readback(std::string_view resource, std::string details) {
  HandError e(Kind::InconsistentReadback);
  // The resource name arrives as a view and is copied, so the error does not depend on the
  // caller's buffer.
  e.text_ = std::string(resource);
  e.detail_ = std::move(details);
  return e;
}

// For tactile_sn_invalid the number is the length of the response in bytes, not a serial number,
// as the wording in message() and the "len" label in debug() show.
OVIX_ONE_NUMBER(HandError, invalid_control_mode, InvalidControlMode, std::uint8_t)
OVIX_ONE_NUMBER(HandError, invalid_handedness, InvalidHandedness, std::uint16_t)
OVIX_ONE_TEXT(HandError, invalid_parameter, InvalidParameter)
OVIX_ONE_TEXT(HandError, tactile_offline, TactileOffline)
OVIX_ONE_NUMBER(HandError, tactile_sn_invalid, TactileSnInvalid, std::uint64_t)
OVIX_ONE_TEXT(HandError, tactile_sn_not_ascii, TactileSnNotAscii)

#undef OVIX_ONE_TEXT
#undef OVIX_TWO_TEXTS
#undef OVIX_ONE_NUMBER

HandError HandError::partial_failure(std::uint64_t failed, std::uint64_t total,
                                     std::vector<HandError> errors) {
  // Both counts come from the caller and are not compared with the size of the list, so the list
  // may hold fewer errors than the failed count says.
  HandError e(Kind::PartialFailure);
  e.first_ = failed;
  e.second_ = total;
  e.errors_ = std::move(errors);
  return e;
}

HandError HandError::sdk(SdkError error) {
  // The wrapped error sits in sdk_, a member that exists for the other kinds too. Only the kind
  // tells whether it means anything, so it should be read through sdk_error().
  HandError e(Kind::Sdk);
  e.sdk_ = std::move(error);
  return e;
}

// The pointer leads into this object: it is valid only while the HandError lives, and is null for
// kinds other than Sdk. Callers must test it before use.
const SdkError* HandError::sdk_error() const { return kind_ == Kind::Sdk ? &sdk_ : nullptr; }

// Follows the same scheme as SdkError::message(), including the empty string for a value that is
// no enumerator.
std::string HandError::message() const {
  switch (kind_) {
    case Kind::Timeout:
      return fmt::format("joint timeout: {}", text_);
    case Kind::JointOffline:
      return fmt::format("joint offline: {}", text_);
    case Kind::CalibrationFailed:
      return fmt::format("calibration failed: {} (result: {})", text_, detail_);
    case Kind::InvalidJointIndex:
      // The range is fixed text for 20 joints numbered from 0, with 19 included. Nothing here
      // checks the index, so the text has to follow if the joint count changes, as does the 20 in
      // the InconsistentReadback case.
      return fmt::format("invalid joint index: {} (valid: 0..=19)", first_);
    case Kind::DeviceModeVerifyFailed:
      return fmt::format("device_mode verify failed: wrote {}, read back {}", first_, second_);
    case Kind::ControlModeSetFailed:
      return fmt::format("control_mode SET failed: {}", text_);
    case Kind::ControlModeVerifyFailed:
      return fmt::format("control_mode verification failed: {}", text_);
    case Kind::PositionCommandLowPassCutoffSetFailed:
      return fmt::format(
          "position_command_low_pass_cutoff_frequency SET failed, other joints may already be "
          "updated: {}",
          text_);
    case Kind::InconsistentReadback:
      return fmt::format("{} is not uniform across the 20 joints: {}", text_, detail_);
    case Kind::InvalidControlMode:
      return fmt::format("invalid control mode: {}", first_);
    case Kind::InvalidHandedness:
      return fmt::format(
          "device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)", first_);
    case Kind::InvalidParameter:
      return fmt::format("invalid parameter: {}", text_);
    case Kind::TactileStatusTimeout:
      return "tactile status query timed out (state stayed Pending)";
    case Kind::TactileStatusInvalid:
      return "tactile status returned invalid data";
    case Kind::TactileOffline:
      return fmt::format(
          "tactile node offline: {} (node not on the bus; check that the fingertip module is "
          "connected)",
          text_);
    case Kind::TactileSnInvalid:
      // The expected length is part of the text; only the actual one is stored.
      return fmt::format("tactile serial number response was {} bytes, expected 14", first_);
    case Kind::TactileSnNotAscii:
      return fmt::format("tactile serial number contains non-printable-ASCII bytes: {}", text_);
    case Kind::PartialFailure:
      // Gives the counts only. The single failures are listed by debug(), so a log that needs the
      // causes has to use that.
      return fmt::format("partial failure: {} of {} operations failed", first_, second_);
    case Kind::Sdk:
      // Nests the SDK error's own sentence behind a prefix, so a change to the texts of
      // SdkError::message() shows up here too.
      return fmt::format("sdk error: {}", sdk_.message());
  }
  return {};
}

// The variant names are spelled out in the cases, because debug_name and its table cover
// SdkError's kinds only. A renamed kind has to be changed here by hand.
std::string HandError::debug() const {
  const auto text_field = [&](std::string_view variant, std::string_view field) {
    return fmt::format("{} {{ {}: {} }}", variant, field, debug_quoted(text_));
  };
  // Prints first_ without quotes, for the kinds built by the one-number macro.
  const auto number_field = [&](std::string_view variant, std::string_view field) {
    return fmt::format("{} {{ {}: {} }}", variant, field, first_);
  };
  switch (kind_) {
    case Kind::Timeout:
      return text_field("Timeout", "joint");
    case Kind::JointOffline:
      return text_field("JointOffline", "joint_path");
    case Kind::CalibrationFailed:
      return fmt::format("CalibrationFailed {{ joint_path: {}, result: {} }}", debug_quoted(text_),
                         debug_quoted(detail_));
    case Kind::InvalidJointIndex:
      return number_field("InvalidJointIndex", "index");
    case Kind::DeviceModeVerifyFailed:
      return fmt::format("DeviceModeVerifyFailed {{ expected: {}, actual: {} }}", first_, second_);
    case Kind::ControlModeSetFailed:
      return text_field("ControlModeSetFailed", "details");
    case Kind::ControlModeVerifyFailed:
      return text_field("ControlModeVerifyFailed", "details");
    case Kind::PositionCommandLowPassCutoffSetFailed:
      return text_field("PositionCommandLowPassCutoffSetFailed", "details");
    case Kind::InconsistentReadback:
      return fmt::format("InconsistentReadback {{ resource: {}, details: {} }}",
                         debug_quoted(text_), debug_quoted(detail_));
    case Kind::InvalidControlMode:
      return number_field("InvalidControlMode", "value");
    case Kind::InvalidHandedness:
      return number_field("InvalidHandedness", "value");
    case Kind::InvalidParameter:
      return text_field("InvalidParameter", "reason");
    case Kind::TactileStatusTimeout:
      return "TactileStatusTimeout";
    case Kind::TactileStatusInvalid:
      return "TactileStatusInvalid";
    case Kind::TactileOffline:
      return text_field("TactileOffline", "finger");
    case Kind::TactileSnInvalid:
      return number_field("TactileSnInvalid", "len");
    case Kind::TactileSnNotAscii:
      return text_field("TactileSnNotAscii", "bytes");
    case Kind::PartialFailure: {
      std::string list;
      // Calls debug() on the inner errors, so a partial failure inside another one is written out
      // in full at its place. Two failures of 20 read PartialFailure(2, 20, [..., ...]), and an
      // empty list gives [].
      for (const HandError& inner : errors_) {
        // The separator goes before an entry once the list has text, which leaves no comma at
        // either end.
        if (!list.empty()) list += ", ";
        list += inner.debug();
      }
      return fmt::format("PartialFailure({}, {}, [{}])", first_, second_, list);
    }
    case Kind::Sdk:
      // Wraps the SDK error's debug form, so the variant of the inner error stays visible, for
      // example Sdk(Disconnected).
      return fmt::format("Sdk({})", sdk_.debug());
  }
  return {};
}

}  // namespace ovix::sdk

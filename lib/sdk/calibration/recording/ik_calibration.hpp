#pragma once

// The payload record of the "data.ik_calibration" telemetry event: references that identify a
// profile and a calibration without revealing them, and one gzip-compressed, Base64 blob of
// recorded samples per calibration action. Also the wall-clock stamps of calibration records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "core/schema/types.hpp"
#include "sdk/telemetry/telemetry.hpp"

namespace ovix::sdk {

/// Largest accepted JSON text of the record, in bytes.
inline constexpr std::size_t kIkCalibrationMaxBytes = 905'216;

/// The six calibration actions, in ascending order.
inline constexpr std::string_view kIkCalibrationActions[] = {
    "flat_open", "four_finger_bend_90", "pinch_index", "pinch_middle", "pinch_pinky", "pinch_ring"};

struct IkCalibration {
  std::string profile_ref;      ///< lowercase hex SHA-256 of the profile text
  std::string calibration_ref;  ///< lowercase hex SHA-256 of (SHA-256(profile), calibration)
  std::map<std::string, std::string> action_data;  ///< action → Base64 of gzip of its samples
};

struct IkCalibrationError {
  /// 0 sample encoding, 1 gzip, 2 action names, 3 size, 4 the blocking task that builds the
  /// record failed.
  std::uint8_t kind = 0;
  std::string detail;

  /// The display text: "postcard encode failed: {}", "gzip encode failed: {}", "unexpected
  /// calibration action set: {}", "algorithm data event exceeds the 900 KiB soft limit",
  /// "blocking task failed: {}" (kinds 0 to 4, with the detail).
  std::string text() const;
};

/// Encodes one action's samples in the compact binary payload format, or fails with a text.
using IkSampleEncoder = std::function<Result<std::vector<std::uint8_t>, std::string>()>;

/// Builds the record. `samples` maps each action name to the encoder of its sample list; the
/// names must be exactly the six actions.
Result<IkCalibration, IkCalibrationError> encode_ik_calibration(
    std::string_view profile, std::string_view calibration,
    const std::map<std::string, IkSampleEncoder>& samples);

/// The record as the event's payload object (members by name, as every property map).
base::json::Value ik_calibration_value(const IkCalibration& record);
/// The record's JSON text: `profile_ref`, `calibration_ref`, `action_data` (names ascending);
/// the cap applies to its length.
std::string ik_calibration_json(const IkCalibration& record);

/// Records the usage event "data.ik_calibration" with `record` as its payload, written to the
/// queue at once, with the device's context when `serial_number` names a registered device;
/// nothing when telemetry is not started.
void record_ik_calibration_event(const IkCalibration& record,
                                 std::optional<std::string_view> serial_number,
                                 Telemetry& telemetry = process_telemetry());

/// A hand-model calibration's poses as telemetry: the record of the SDK user id (profile text),
/// the calibrated URDF (calibration text) and each pose's frames (a sample list), recorded for
/// the glove `serial_number`. An encoding failure (the cap included) records nothing and is
/// returned. Blocking: run it on a blocking thread.
Result<void, IkCalibrationError> record_ik_calibration(
    std::string_view user_id, std::string_view urdf, std::string_view serial_number,
    const std::map<std::string, std::vector<core::EmfPoseArray>, std::less<>>& frames,
    Telemetry& telemetry = process_telemetry());

/// Current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string calibration_rfc3339_now();
/// Current wall time in nanoseconds since 1970; 0 before, the largest value when too large.
std::uint64_t calibration_unix_nanos_now();
/// The same for a given time.
std::uint64_t calibration_unix_nanos(std::chrono::system_clock::time_point time) noexcept;
std::string calibration_rfc3339(std::chrono::system_clock::time_point time);

}  // namespace ovix::sdk

/*
 * Turns the frames recorded for each calibration action into one telemetry payload and hands it to
 * the event recorder. Each sample list passes through compact encoding, gzip and Base64 in turn,
 * and the finished record is measured as JSON before it is accepted. The first error ends the
 * work, so no partial record is returned or recorded. The time helpers at the end are independent
 * of the payload and work on the system clock.
 */
#include "sdk/calibration/recording/ik_calibration.hpp"

#include <fmt/core.h>

#include <array>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/sha256.hpp"
#include "base/text/base64.hpp"
#include "core/compact/compact.hpp"
#include "sdk/logs/utc_time.hpp"
#include "sdk/telemetry/event_properties.hpp"
#include "sdk/telemetry/small_gzip.hpp"

namespace ovix::sdk {

namespace {

constexpr std::string_view kIkCalibrationTarget =
    "ovix_sdk::telemetry::algorithm_data::ik_calibration";

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out + "]";
}

}  // namespace

// Kind 3 shows a fixed text and leaves the measured size in `detail`, so a caller that needs the
// byte counts must read that field. Values above 4 share the text of kind 4.
std::string IkCalibrationError::text() const {
  switch (kind) {
    case 0:
      return fmt::format("postcard encode failed: {}", detail);
    case 1:
      return fmt::format("gzip encode failed: {}", detail);
    case 2:
      return fmt::format("unexpected calibration action set: {}", detail);
    case 3:
      return "algorithm data event exceeds the 900 KiB soft limit";
    default:
      return fmt::format("blocking task failed: {}", detail);
  }
}

Result<IkCalibration, IkCalibrationError> encode_ik_calibration(
    std::string_view profile, std::string_view calibration,
    const std::map<std::string, IkSampleEncoder>& samples) {
  // Comparing the lists in order works as a set comparison because the map iterates its keys
  // ascending and the constant is sorted the same way. An action added to the constant out of
  // order would make even a complete set fail. A missing or an extra name fails as well.
  std::vector<std::string_view> given;
  for (const auto& [name, _] : samples) given.push_back(name);
  std::vector<std::string_view> expected(std::begin(kIkCalibrationActions),
                                         std::end(kIkCalibrationActions));
  if (given != expected) {
    return fail(IkCalibrationError{
        2, fmt::format("expected {}, got {}", quoted_list(expected), quoted_list(given))});
  }

  IkCalibration record;
  const base::Sha256Digest profile_digest = base::sha256(profile);
  record.profile_ref = base::hex_lower(profile_digest);
  // Hashes the raw profile digest, not its hex text, followed by the calibration. The same
  // calibration under two profiles therefore gets two different references.
  base::Sha256 calibration_digest;
  calibration_digest.update(profile_digest);
  calibration_digest.update(calibration);
  record.calibration_ref = base::hex_lower(calibration_digest.finish());

  // The encoders run only here, one after another, so whatever they refer to must live until this
  // loop ends.
  for (const auto& [action, encode] : samples) {
    auto encoded = encode();
    if (!encoded) return fail(IkCalibrationError{0, std::move(encoded.error())});
    const std::string_view bytes(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    auto gz = gzip_level1(bytes);
    if (!gz) return fail(IkCalibrationError{1, std::move(gz.error())});
    auto text = base::base64_encode(
        std::span(reinterpret_cast<const unsigned char*>(gz->data()), gz->size()));
    OVIX_LOG_DEBUG(kIkCalibrationTarget,
                   "data.ik_calibration encoded action={} postcard_bytes={} gzip_bytes={} "
                   "base64_bytes={}",
                   action, encoded->size(), gz->size(), text.size());
    record.action_data.emplace(action, std::move(text));
  }

  // Built only to be measured. The limit of 905,216 bytes, which is 884 × 1024, covers keys and
  // quotes as well as the Base64 text, where 3 gzip bytes become 4 characters; a text of exactly
  // that length passes.
  auto json = ik_calibration_json(record);
  if (json.size() > kIkCalibrationMaxBytes) {
    return fail(IkCalibrationError{3, fmt::format("ik_calibration record is {} bytes, more than {}",
                                                  json.size(), kIkCalibrationMaxBytes)});
  }
  return record;
}

// Must hold the same members as ik_calibration_json: that text is what the size check measures,
// while this object is what the event carries.
base::json::Value ik_calibration_value(const IkCalibration& record) {
  base::json::Object data;
  for (const auto& [action, text] : record.action_data) data.insert(action, text);
  base::json::Object out;
  out.insert("profile_ref", record.profile_ref);
  out.insert("calibration_ref", record.calibration_ref);
  out.insert("action_data", std::move(data));
  return base::json::Value(std::move(out));
}

std::string ik_calibration_json(const IkCalibration& record) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("profile_ref");
  w.string(record.profile_ref);
  w.key("calibration_ref");
  w.string(record.calibration_ref);
  w.key("action_data");
  w.begin_object();
  for (const auto& [action, data] : record.action_data) {
    w.key(action);
    w.string(data);
  }
  w.end_object();
  w.end_object();
  return out;
}

void record_ik_calibration_event(const IkCalibration& record,
                                 std::optional<std::string_view> serial_number,
                                 Telemetry& telemetry) {
  record_event("data.ik_calibration", EventCategory::Data, ik_calibration_value(record),
               serial_number, CapturePath::Disk, telemetry);
}

Result<void, IkCalibrationError> record_ik_calibration(
    std::string_view user_id, std::string_view urdf, std::string_view serial_number,
    const std::map<std::string, std::vector<core::EmfPoseArray>, std::less<>>& frames,
    Telemetry& telemetry) {
  std::map<std::string, IkSampleEncoder> samples;
  for (const auto& entry : frames) {
    const std::vector<core::EmfPoseArray>& list = entry.second;
    // Captures the list by reference, without copying frames. The reference holds because `frames`
    // outlives the encoding call below, which runs every encoder it needs before returning.
    samples.emplace(entry.first, [&list]() -> Result<std::vector<std::uint8_t>, std::string> {
      // A list in the compact form: its length as a varint, then each frame.
      std::vector<std::uint8_t> out;
      // The count comes first, so an empty list still encodes as a count of 0 instead of as no
      // bytes.
      core::compact_append(static_cast<std::uint64_t>(list.size()), out);
      for (const core::EmfPoseArray& frame : list) core::compact_append(frame, out);
      return out;
    });
  }
  auto record = encode_ik_calibration(user_id, urdf, samples);
  if (!record) return fail(std::move(record.error()));
  record_ik_calibration_event(*record, serial_number, telemetry);
  return {};
}

std::uint64_t calibration_unix_nanos(std::chrono::system_clock::time_point time) noexcept {
  auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  using Nanos = std::chrono::duration<std::uint64_t, std::nano>;
  // Checks the range in whole seconds before multiplying, since the product could wrap. UINT64_MAX
  // / 1,000,000,000 is 18,446,744,073, so a larger number of seconds gives the largest value.
  // Where the clock ticks in signed 64-bit nanoseconds the limit is out of reach; it matters for
  // coarser ticks.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (static_cast<std::uint64_t>(seconds) > UINT64_MAX / 1'000'000'000ull) return UINT64_MAX;
  return std::chrono::duration_cast<Nanos>(since).count();
}

std::uint64_t calibration_unix_nanos_now() {
  return calibration_unix_nanos(std::chrono::system_clock::now());
}

std::string calibration_rfc3339(std::chrono::system_clock::time_point time) {
  // Rounds down instead of toward zero, which keeps the millisecond part from going negative
  // before 1970: a time of -0.25 s becomes second -1 plus 750 ms. Finer digits are cut off, so
  // 1.9996 s ends in .999.
  auto whole = std::chrono::floor<std::chrono::seconds>(time);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - whole).count();
  return fmt::format("{}.{:03}Z", format_utc_timestamp(whole), ms);
}

std::string calibration_rfc3339_now() {
  return calibration_rfc3339(std::chrono::system_clock::now());
}

}  // namespace ovix::sdk

/*
 * Derives a message's source time in nanoseconds, either from its JSON text or from microseconds
 * already decoded. The text path steps from the root to `header` to `timestamp_us` and leaves at
 * the first mismatch. What it finds goes through the same conversion as a decoded value, so zero
 * and overflow are treated alike on both paths.
 */
#include "recording/sources/source_timestamp.hpp"

#include "base/json/reader.hpp"
#include "base/log/log.hpp"
#include "recording/sources/recording_source.hpp"

namespace ovix::recording {

std::optional<std::uint64_t> extract_source_timestamp(std::uint16_t schema_id,
                                                      std::string_view json) {
  auto value = base::json::parse(json);
  if (!value) {
    OVIX_LOG_ERROR(kSchemaDispatchTarget,
                   "Serialized topic payload could not be inspected for source timestamp "
                   "schema_id={} error={}",
                   schema_id, value.error().text());
    return std::nullopt;
  }
  if (!value->is_object()) return std::nullopt;
  const base::json::Value* header = value->as_object().find("header");
  if (header == nullptr || !header->is_object()) return std::nullopt;
  const base::json::Value* stamp = header->as_object().find("timestamp_us");
  if (stamp == nullptr || !stamp->is_number()) return std::nullopt;
  const base::json::Number& number = stamp->as_number();
  if (number.form() != base::json::Number::Form::Unsigned) return std::nullopt;
  const std::optional<std::uint64_t> us = number.as_u64();
  if (!us) return std::nullopt;
  return source_timestamp_from_us(schema_id, *us);
}

std::optional<std::uint64_t> source_timestamp_from_us(std::uint16_t schema_id, std::uint64_t us) {
  if (us == 0) return std::nullopt;
  // In 64 bits, 18446744073709552 × 1000 would wrap to 384 and pass for a real time. The 128-bit
  // product keeps the upper half, which the shift below tests.
  const unsigned __int128 ns = static_cast<unsigned __int128>(us) * 1000u;
  if ((ns >> 64) != 0) {
    OVIX_LOG_WARN(kSchemaDispatchTarget,
                  "Source timestamp overflows MCAP nanoseconds; using receive time schema_id={} "
                  "timestamp_us={}",
                  schema_id, us);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(ns);
}

}  // namespace ovix::recording

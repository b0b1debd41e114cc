#pragma once

// The producer's own time of a recorded message, read back out of its JSON text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::recording {

/// The member "timestamp_us" of the top-level member "header" (both matched byte for byte;
/// arrays are never searched) × 1000, as nanoseconds. Absent, without a log event, when either
/// is missing or of another kind, when the value is no plain decimal integer up to
/// 18446744073709551615 (a sign, fraction or exponent, a string) and when it is 0. The whole
/// text is parsed: one that does not parse gives absent and an error event "Serialized topic
/// payload could not be inspected for source timestamp schema_id={} error={}"; a product
/// beyond 64 bits gives absent and a warn event "Source timestamp overflows MCAP nanoseconds;
/// using receive time schema_id={} timestamp_us={}" (target `ovix_recording::schema_dispatch`).
/// `schema_id` is the message's type, named only in those events. Keeps no state; safe from
/// any thread.
std::optional<std::uint64_t> extract_source_timestamp(std::uint16_t schema_id,
                                                      std::string_view json);

/// What `extract_source_timestamp` gives for a text whose header holds `timestamp_us` = `us`
/// (absent for 0; absent with the warn event for a product beyond 64 bits), for a source that
/// still holds the decoded value the text is written from and need not read it back.
std::optional<std::uint64_t> source_timestamp_from_us(std::uint16_t schema_id, std::uint64_t us);

}  // namespace ovix::recording

#pragma once

// The orders in which commands list what they collected: calibration recording entries,
// `device list` rows, recording history rows, a recording file's per-channel statistics and
// the log sources of `logs`. Each is a "comes before" comparison for a stable sort, so that
// elements that compare equal keep the order in which they were collected. Texts compare byte
// by byte (unsigned), a prefix first; no case folding, no locale, no numeric runs ("run10"
// before "run9").

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovix::base::order {

/// Byte-by-byte text order, the shorter of two texts where one is a prefix of the other first.
bool text_before(std::string_view a, std::string_view b) noexcept;

/// Calibration recording entries: by the last path component of each, ascending.
bool file_name_before(std::string_view path_a, std::string_view path_b) noexcept;

/// What the `device list` order reads of a row.
struct DeviceRowKey {
  /// The row's serial number equals the first one given with `--sn`.
  bool marked = false;
  /// The device did not respond to the probe.
  bool not_responding = false;
  std::string_view serial;
};
/// `device list`: marked rows first, then rows whose device responded before those whose
/// device did not, then by serial number ascending.
bool device_row_before(const DeviceRowKey& a, const DeviceRowKey& b) noexcept;

/// An RFC 3339 date-time with offset ("2026-01-01T23:00:00-02:00", "…Z", fractions of a
/// second allowed) as nanoseconds since 1970-01-01T00:00:00Z; nullopt for any other text
/// (an impossible date or time included). A leap second (:60) reads as the next second.
std::optional<__int128> rfc3339_instant_ns(std::string_view text) noexcept;

/// Recording history rows, by their `started_at` texts: newer instants first; a text that is
/// no RFC 3339 date-time after every one that is; rows still equal (same instant, or both
/// unreadable) by the text, descending.
bool history_row_before(std::string_view started_a, std::string_view started_b) noexcept;

/// A recording file's per-channel statistics: by MCAP channel id, ascending.
inline bool channel_id_before(std::uint16_t a, std::uint16_t b) noexcept { return a < b; }

/// The kinds of log source of `logs`, in their listing order.
enum class LogSourceKind : std::uint8_t { Device, Sdk, Stderr, Studio, Cli, Named };
struct LogSourceKey {
  LogSourceKind kind = LogSourceKind::Device;
  /// The name of a `Named` source; empty for the others.
  std::string_view name;
};
/// `logs` sources: by kind in the order device, sdk, stderr, studio, cli, named; named sources
/// by their texts, ascending.
bool log_source_before(const LogSourceKey& a, const LogSourceKey& b) noexcept;

/// Sorts `range` stably by `before` applied to the key `key(element)` gives.
template <class Range, class Key, class Before>
void stable_sort_by(Range& range, Key key, Before before) {
  std::stable_sort(range.begin(), range.end(),
                   [&](const auto& a, const auto& b) { return before(key(a), key(b)); });
}

}  // namespace ovix::base::order

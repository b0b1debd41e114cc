/*
 * Implements the comparisons behind the command listings, each built as a chain of keys that ends
 * in the bytewise text_before. History rows are first parsed into instants, so that times written
 * with different offsets compare correctly.
 */
#include "base/order/listing_order.hpp"

#include <cstring>

#include "base/time/civil_date.hpp"

namespace ovix::base::order {
namespace {

// Reads exactly `count` decimal digits, with no sign or blank, and leaves `out` untouched on
// failure.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) noexcept {
  if (at + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

bool text_before(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  // Empty views may carry a null pointer, which memcmp must not be given.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);  // memcmp compares unsigned
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

bool file_name_before(std::string_view path_a, std::string_view path_b) noexcept {
  auto name = [](std::string_view p) {
    const auto slash = p.find_last_of('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  return text_before(name(path_a), name(path_b));
}

bool device_row_before(const DeviceRowKey& a, const DeviceRowKey& b) noexcept {
  // The mark is tested first, so a marked row leads even when its device was silent.
  if (a.marked != b.marked) return a.marked;
  if (a.not_responding != b.not_responding) return b.not_responding;
  return text_before(a.serial, b.serial);
}

std::optional<__int128> rfc3339_instant_ns(std::string_view t) noexcept {
  // date-time = full-date "T" partial-time time-offset
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must come before the fixed positions are indexed; 19 is the length up to the
  // seconds.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' ||
      !digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  // The digits make every field non-negative.
  const CivilDate date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  if (!is_valid_date(date) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t fraction_ns = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t first = at;
    // The weight of the first fraction digit: ".25" gives 200,000,000 + 50,000,000. After nine
    // digits it is 0.
    std::int64_t scale = 100'000'000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      fraction_ns += (t[at] - '0') * scale;  // digits beyond the nanosecond do not count
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= t.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (t[at] == 'Z' || t[at] == 'z') {
    ++at;
  } else if (t[at] == '+' || t[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_s = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  // A local time is ahead of UTC by its offset, so the offset is subtracted: 23:00:00-02:00
  // becomes 01:00:00Z on the next day.
  const std::int64_t seconds =
      std::int64_t{day_from_civil(date)} * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  // Four-digit years in nanoseconds exceed 64 bits, which end in the year 2262.
  return static_cast<__int128>(seconds) * 1'000'000'000 + fraction_ns;
}

bool history_row_before(std::string_view started_a, std::string_view started_b) noexcept {
  const auto a = rfc3339_instant_ns(started_a);
  const auto b = rfc3339_instant_ns(started_b);
  if (a.has_value() != b.has_value()) return a.has_value();
  // Both are readable or neither is by now, so testing `a` covers `b`.
  if (a && *a != *b) return *a > *b;
  // Swapped arguments make the order descending.
  return text_before(started_b, started_a);
}

bool log_source_before(const LogSourceKey& a, const LogSourceKey& b) noexcept {
  if (a.kind != b.kind) return a.kind < b.kind;
  // Two sources of the same unnamed kind are equal, whatever their name fields hold.
  if (a.kind != LogSourceKind::Named) return false;
  return text_before(a.name, b.name);
}

}  // namespace ovix::base::order

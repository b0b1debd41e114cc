#include "sdk/logs/utc_time.hpp"

namespace ovix::sdk {
namespace {

using base::floor_div;

void append_digits(std::string& out, long long value, int width) {
  char digits[20];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

void append_date(std::string& out, CivilDate date) {
  append_digits(out, date.year, 4);
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
}

}  // namespace

SysTime utc_now() noexcept { return std::chrono::system_clock::now(); }

DayKey utc_day(SysTime time) noexcept {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return static_cast<DayKey>(floor_div(seconds, 86400));
}

std::string format_day(DayKey day) {
  std::string out;
  out.reserve(10);
  append_date(out, civil_from_day(day));
  return out;
}

std::optional<DayKey> parse_day(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  unsigned value[3] = {0, 0, 0};
  const int field_of[10] = {0, 0, 0, 0, -1, 1, 1, -1, 2, 2};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (field_of[i] < 0) continue;
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value[field_of[i]] = value[field_of[i]] * 10 + static_cast<unsigned>(c - '0');
  }
  const CivilDate date{static_cast<int>(value[0]), value[1], value[2]};
  if (!is_valid_date(date)) return std::nullopt;
  return day_from_civil(date);
}

void append_utc_timestamp(std::string& out, SysTime time) {
  const long long seconds =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const long long day = floor_div(seconds, 86400);
  const long long second_of_day = seconds - day * 86400;
  append_date(out, civil_from_day(static_cast<DayKey>(day)));
  out.push_back('T');
  append_digits(out, second_of_day / 3600, 2);
  out.push_back(':');
  append_digits(out, second_of_day / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, second_of_day % 60, 2);
}

std::string format_utc_timestamp(SysTime time) {
  std::string out;
  out.reserve(19);
  append_utc_timestamp(out, time);
  return out;
}

}  // namespace ovix::sdk

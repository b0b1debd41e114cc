/*
 * Turns sizes, durations, node numbers, timestamps, time-outs and versions into the texts or
 * values the commands show, and counts option uses. The functions keep no state and depend only on
 * their arguments. Input without a meaningful answer gives an empty optional or false, not an
 * exception. The three size functions share `one_decimal` and differ only in their limits and unit
 * names.
 */
#include "output/value_format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace ovix::cli {
namespace {

constexpr std::uint64_t kKi = 1024;
constexpr std::uint64_t kMi = kKi * kKi;
constexpr std::uint64_t kGi = kMi * kKi;

// fmt's fixed-precision output rounds the exact binary value, ties to even.
std::string one_decimal(std::uint64_t bytes, std::uint64_t unit, std::string_view suffix) {
  return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit), suffix);
}

// Splits at each dot and rejects the whole text if one part is bad. `from_chars` takes no sign or
// space for an unsigned value and reports overflow, and the end check catches "1x".
std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    // After a trailing dot the rest is empty, so the next round rejects it: "1." is not a version.
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

// The unit is chosen before rounding, so 1048575 gives "1024.0 KiB", not "1.0 MiB".
std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < kKi) return fmt::format("{} B", bytes);
  if (bytes < kMi) return one_decimal(bytes, kKi, "KiB");
  if (bytes < kGi) return one_decimal(bytes, kMi, "MiB");
  return one_decimal(bytes, kGi, "GiB");
}

std::string human_byte_size(std::uint64_t bytes) {
  if (bytes < kKi) return fmt::format("{} B", bytes);
  if (bytes < kMi) return one_decimal(bytes, kKi, "KB");
  if (bytes < kGi) return one_decimal(bytes, kMi, "MB");
  return one_decimal(bytes, kGi, "GB");
}

std::string format_export_size(std::uint64_t bytes) {
  if (bytes <= kKi) return fmt::format("{} B", bytes);
  if (bytes <= kMi) return one_decimal(bytes, kKi, "KiB");
  if (bytes <= kGi) return one_decimal(bytes, kMi, "MiB");
  return one_decimal(bytes, kGi, "GiB");
}

std::string format_duration(double seconds) {
  // NaN needs its own test, since every comparison with it is false.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  const double rounded = std::round(seconds);        // halves away from zero
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the limit is checked
  // first; infinity ends up here too.
  const std::uint64_t s = rounded >= kLimit ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
  // Splitting the already rounded total lets the carry pass upwards: 3599.5 becomes 3600 and shows
  // as "1h 00m 00s", never as 60 seconds.
  const std::uint64_t h = s / 3600;
  const std::uint64_t m = (s % 3600) / 60;
  const std::uint64_t r = s % 60;
  if (s >= 3600) return fmt::format("{}h {:02}m {:02}s", h, m, r);
  if (s >= 60) return fmt::format("{}m {:02}s", m, r);
  return fmt::format("{}s", r);
}

std::optional<unsigned> joint_of_node_id(std::uint16_t node_id) noexcept {
  if (node_id == 0 || node_id > 25) return std::nullopt;
  // Zero is already ruled out, so this cannot wrap. Node 6 gives d = 5, finger 1, joint 0, hence
  // index 4.
  const unsigned d = node_id - 1u;
  const unsigned joint = d % 5;
  const unsigned finger = d / 5;
  if (joint == 4) return std::nullopt;
  return finger * 4 + joint;
}

std::string_view date_part_of_timestamp(std::string_view timestamp) noexcept {
  // The result points into the caller's text and is valid only as long as that is.
  return timestamp.substr(0, timestamp.find('T'));
}

std::optional<double> grow_timeout_hint(double current_seconds) noexcept {
  const double proposal = current_seconds < 20 ? 20.0 : std::min(current_seconds * 2, 86400.0);
  // At the ceiling the proposal equals the current value, so 86400 gives no hint.
  if (proposal > current_seconds) return proposal;
  return std::nullopt;
}

bool version_at_least(std::string_view version, std::optional<std::string_view> entry) {
  if (!entry) return false;
  auto have = dotted_numbers(version);
  auto want = dotted_numbers(*entry);
  if (!have || !want) return false;
  const std::size_t n = std::max(have->size(), want->size());
  // Padding makes "1.2" equal to "1.2.0"; the vectors then compare part by part as numbers, so
  // 1.10 is above 1.9.
  have->resize(n, 0);
  want->resize(n, 0);
  return *have >= *want;
}

std::size_t count_option_uses(std::span<const std::string> args, std::string_view option) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == option) {
      ++count;
      // The skipped value is not examined, so a "--" in that place does not stop the count.
      ++i;  // its value
    } else if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=') {
      ++count;
    }
  }
  return count;
}

}  // namespace ovix::cli

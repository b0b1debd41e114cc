#pragma once

// The readers of the simulator's flag values that parse_options (options.cpp) uses: numbers,
// the "TYPE:VALUE" and "PATH:N" forms, versions, and the named faults of the upgrade, the
// telemetry ring and the glove. Each refuses what it cannot read whole.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "options.hpp"

namespace ovix::sim {

/// `text` as a number of type `T`: decimal, or hexadecimal after "0x"; nothing when any of it
/// is not a digit.
template <class T>
std::optional<T> parse_number(const std::string& text) {
  T value{};
  int base = 10;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  auto [ptr, ec] = std::from_chars(begin, end, value, base);
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

/// The "TYPE:VALUE" of `option` (`value_name` names VALUE in the error): a request type and a
/// value, both numbers.
template <class V>
Result<std::pair<int, V>, std::string> type_and_value(const std::string& option,
                                                      const std::string& text,
                                                      const char* value_name) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    return fail(fmt::format("{}: expected TYPE:{}", option, value_name));
  }
  auto type = parse_number<int>(text.substr(0, colon));
  auto value = parse_number<V>(text.substr(colon + 1));
  if (!type || !value) return fail(fmt::format("{}: bad value {}", option, text));
  return std::pair{*type, *value};
}

/// Splits "PATH:A[:B]" at its last `numbers` colons: the path and the numbers.
Result<std::pair<std::string, std::vector<unsigned>>, std::string> path_and_numbers(
    const std::string& option, const std::string& text, std::size_t numbers, const char* form);

/// "X.Y.Z" with three numbers up to 255 into `out`.
bool parse_version_bytes(const std::string& text, std::uint8_t (&out)[3]);

/// "NAME" or "NAME:N" of an upgrade fault into `f`; false when it names none.
bool parse_upgrade_fault(const std::string& text, UpgradeFaults& f);

/// "NAME" or "NAME:N" of a telemetry ring fault into `r`; false when it names none.
bool parse_ring_fault(const std::string& text, RingOptions& r);

/// "NAME[:A[:B]]" of a glove fault, its numbers inside the glove's matrices, into `f`; false
/// when it names none.
bool parse_glove_fault(const std::string& text, GloveFaults& f);

/// The knobs of the stream `path`, added empty the first time.
TopicKnobs& knobs_for(SimOptions& o, const std::string& path);

}  // namespace ovix::sim

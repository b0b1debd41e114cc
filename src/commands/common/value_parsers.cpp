/*
 * Parses and checks the text of command-line values. Parsers return the value or nothing; checks
 * and the validators built here return the reason for a refusal, or nothing when the text is
 * accepted. The integer functions share one digit parser that keeps sign and magnitude apart, so
 * each caller applies its own limits and wording afterwards.
 */
#include "commands/common/value_parsers.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace ovix::cli {
namespace {

/// The integer parse with the reason of its failure.
struct IntParse {
  bool negative = false;
  // Holds the value without its sign; meaningful only while error is empty.
  std::uint64_t magnitude = 0;
  std::optional<std::string> error;
};

// Reads an optional sign and then decimal digits up to the end of the text. Without allow_minus, a
// leading '-' is left for the digit loop, which refuses it as an invalid digit.
IntParse parse_integer_text(const std::string& text, bool allow_minus) {
  IntParse r;
  std::size_t i = 0;
  if (text.empty()) {
    r.error = "cannot parse integer from empty string";
    return r;
  }
  if (text[0] == '+' || (allow_minus && text[0] == '-')) {
    r.negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) {
    r.error = "invalid digit found in string";
    return r;
  }
  for (; i < text.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      r.error = "invalid digit found in string";
      return r;
    }
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying, as the unsigned product would silently wrap. With
    // magnitude 1844674407370955161 a next digit 5 still fits and gives the 64-bit maximum, while
    // for 6 the limit drops to 1844674407370955160 and the text is refused.
    if (r.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      r.error = r.negative ? "number too small to fit in target type"
                           : "number too large to fit in target type";
      return r;
    }
    r.magnitude = r.magnitude * 10 + d;
  }
  return r;
}

/// Float syntax: digits with an optional sign, fraction and exponent, or inf/infinity/nan.
std::optional<double> parse_float_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    // strtod would skip leading white space and accept hexadecimal floats with their p exponent,
    // so these characters are refused up front.
    if (std::isspace(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == 'p' ||
        c == 'P') {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed; "1.5s" stops at the s and is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_i64(const std::string& text) {
  const IntParse r = parse_integer_text(text, true);
  if (r.error) return std::nullopt;
  if (r.negative) {
    // The negative side reaches one further than the positive: -9223372036854775808 is valid,
    // while 9223372036854775808 is not.
    if (r.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    // Negating while still unsigned is well defined even for the minimum, whose magnitude has no
    // positive int64 counterpart.
    return static_cast<std::int64_t>(0 - r.magnitude);
  }
  if (r.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(r.magnitude);
}

std::optional<std::uint64_t> parse_u64(const std::string& text) {
  const IntParse r = parse_integer_text(text, false);
  if (r.error) return std::nullopt;
  return r.magnitude;
}

namespace {

/// A negative number where only unsigned values are taken: the reason names the value and the
/// accepted range ("-1 is not in 0..=18446744073709551615"); none for any other text.
std::optional<std::string> negative_out_of_range(const std::string& text, std::string_view range) {
  // A lone "-" or a text such as "-x" isn't a number, so it is left to the caller's parse and its
  // reason.
  if (text.size() < 2 || text[0] != '-' || parse_integer_text(text, true).error) {
    return std::nullopt;
  }
  return fmt::format("{} is not in {}", text, range);
}

}  // namespace

std::optional<std::string> check_u64(const std::string& text) {
  // Must come before the unsigned parse, which would call the minus sign an invalid digit.
  if (auto negative = negative_out_of_range(text, "0..=18446744073709551615")) return negative;
  return parse_integer_text(text, false).error;
}

std::optional<std::string> check_motion_seconds(const std::string& text) {
  const std::optional<double> wide = parse_float_text(text);
  if (!wide) return std::string("invalid number: invalid float literal");
  // The double above only settles the syntax; the range is tested on the float. So 3600.0001,
  // which rounds to 3600 as a float, passes.
  const float v = std::strtof(text.c_str(), nullptr);
  // Written as !(v > 0) so that NaN fails this comparison too. Zero is refused and 3600 accepted.
  if (!std::isfinite(v) || !(v > 0.0f) || v > 3600.0f) {
    return std::string("value must be finite and in 0 < seconds <= 3600");
  }
  return std::nullopt;
}

std::optional<std::string> check_sensitivity(const std::string& text) {
  const std::optional<double> v = parse_float_text(text);
  if (!v) return std::string("invalid number: invalid float literal");
  // NaN compares false with both bounds, so the finite test is what refuses it. Both bounds are
  // accepted.
  if (!std::isfinite(*v) || *v < 0.5 || *v > 3.0) {
    return fmt::format("value must be finite and in {:.1f}..={:.1f}", 0.5, 3.0);
  }
  return std::nullopt;
}

std::optional<std::string> check_ip_address(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the success of the
  // conversion is used.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::nullopt;
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::nullopt;
  return std::string("invalid IP address syntax");
}

args::Validator ranged_integer(std::int64_t min, std::int64_t max) {
  // The bounds are captured by value, so the validator can outlive this call.
  return [min, max](const std::string& text) -> std::optional<std::string> {
    const IntParse r = parse_integer_text(text, true);
    if (r.error) return r.error;
    // The first parse supplies the reason for bad text, this one the narrower limit:
    // 9223372036854775808 fits the magnitude but not int64, and is reported as too large.
    const std::optional<std::int64_t> v = parse_i64(text);
    if (!v) {
      return std::string(r.negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
    }
    if (*v < min || *v > max) return fmt::format("{} is not in {}..={}", *v, min, max);
    return std::nullopt;
  };
}

args::Validator unsigned_in(std::uint64_t min, std::uint64_t max) {
  return [min, max](const std::string& text) -> std::optional<std::string> {
    const std::string range = fmt::format("{}..={}", min, max);
    if (auto negative = negative_out_of_range(text, range)) return negative;
    const IntParse r = parse_integer_text(text, false);
    if (r.error) {
      // Digits only, too many for 64 bits: past the range as well.
      const bool digits =
          !text.empty() && std::all_of(text.begin() + (text[0] == '+' ? 1 : 0), text.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
      // A lone "+" also counts as digits, since all_of is true for an empty range; the length test
      // leaves it the parser's reason. Longer digit texts can only have overflowed, so they get
      // the range message.
      if (digits && text.size() > 1) return fmt::format("{} is not in {}", text, range);
      return r.error;
    }
    // The message prints the parsed number, not the text: "+007" in the range 1..=5 gives "7 is
    // not in 1..=5".
    if (r.magnitude < min || r.magnitude > max)
      return fmt::format("{} is not in {}", r.magnitude, range);
    return std::nullopt;
  };
}

}  // namespace ovix::cli

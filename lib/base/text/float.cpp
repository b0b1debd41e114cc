/*
 * Turns floating-point values into text in two stages, and reads number texts back. `decompose`
 * reduces a value to its shortest digits and a power of ten; a layout step then places the point,
 * the zeros and the exponent. The text functions deal with NaN and the infinities first, because
 * `decompose` needs a finite value. `append_shortest` has a quicker route for common magnitudes,
 * which must give the same text as the two stages. The templates keep float and double apart, so a
 * float gets the digits of its own width.
 */
#include "base/text/float.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/text/ascii.hpp"

namespace ovix::base::text {
namespace {

// Reads the scientific text of std::to_chars ("d.ddde+XX") into digits and exponent.
template <class F>
Decimal decompose(F value) {
  Decimal d;
  d.negative = std::signbit(value);
  // Zero leaves early as the single digit 0 with exponent 0. Its sign has been taken already, so
  // -0.0 keeps the minus.
  if (value == 0) {
    d.digits[0] = '0';
    d.length = 1;
    return d;
  }
  char buf[48];
  // Without a precision argument to_chars writes the fewest digits that read back as the same F.
  // For 1200.0 that is "1.2e+03": digits 12, exp10 = 3, exponent 3 - 2 + 1 = 2.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.length++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars takes a minus sign but no plus, so a '+' has to be stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  while (d.length > 1 && d.digits[d.length - 1] == '0') --d.length;
  // The first digit stands for 10^exp10; the last for 10^(exp10 - length + 1).
  d.exponent = exp10 - d.length + 1;
  return d;
}

void append_exponent(std::string& out, int e, bool signed_exponent) {
  char buf[8];
  if (signed_exponent && e >= 0) out.push_back('+');
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

// Layout of the JSON writers: plain for first-digit exponents from `min_exp` to `max_exp`
// (-5 to 15 for double, -6 to 12 for float), else an exponent that always carries its sign.
void layout_shortest(std::string& out, const Decimal& d, int min_exp, int max_exp,
                     bool signed_exponent = true) {
  // `kk` is one more than the exponent of the first digit, so the upper limit moves up by one; the
  // lower one stays and is compared with a strict `<` instead.
  const int max_plain = max_exp + 1;
  if (d.negative) out.push_back('-');
  const int length = d.length;
  const int k = d.exponent;
  const int kk = length + k;  // 10^(kk-1) <= |value| < 10^kk
  if (d.length == 1 && d.digits[0] == '0') {
    out.append("0.0");
  } else if (0 <= k && kk <= max_plain) {
    // 250.0 has digits 25 and k = 1: "25", one zero, then ".0".
    out.append(d.digits, length);
    out.append(static_cast<size_t>(k), '0');
    out.append(".0");
  } else if (0 < kk && kk <= max_plain) {
    // 12.5 has digits 125, k = -1 and kk = 2, so the point goes after the second digit.
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else if (min_exp < kk && kk <= 0) {
    // 1.25e-5 has digits 125 and kk = -4: four zeros follow the point, giving 0.0000125.
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits, length);
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, length - 1);
    }
    out.push_back('e');
    // 1.5e-7 has digits 15 and kk = -6, so the exponent written is -7.
    append_exponent(out, kk - 1, signed_exponent);
  }
}

// Places digits as the plain branches of `layout_shortest` do, but without a limit on the zeros:
// 1e20 is written with twenty. `point` affects whole values only, since a fraction has its point
// anyway.
void layout_plain(std::string& out, const Decimal& d, bool point) {
  if (d.negative) out.push_back('-');
  const int length = d.length;
  const int k = d.exponent;
  const int kk = length + k;
  if (k >= 0) {
    out.append(d.digits, length);
    out.append(static_cast<size_t>(k), '0');
    if (point) out.append(".0");
  } else if (kk > 0) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, length - kk);
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-kk), '0');
    out.append(d.digits, length);
  }
}

// When this returns true, `out` holds the complete text and the caller must not lay out digits
// after it.
template <class F>
bool non_finite(std::string& out, F value) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
std::string debug_form(F value) {
  std::string out;
  if (non_finite(out, value)) return out;
  Decimal d = decompose(value);
  const F mag = std::fabs(value);
  // The limits are converted to F before comparing. The float nearest to 0.0001 lies slightly
  // below the double 1e-4, so a double limit would push 0.0001f into exponent form.
  if (value == 0 || (mag >= F(1e-4) && mag < F(1e16))) {
    layout_plain(out, d, true);
    return out;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.length > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.length - 1);
  }
  out.push_back('e');
  char buf[8];  // the debug form writes no '+'
  auto r = std::to_chars(buf, buf + sizeof buf, d.exponent + d.length - 1);
  out.append(buf, r.ptr);
  return out;
}

// Power of ten of the first significant digit of a number text, saturated; 0 digits give a
// very small value.
long significant_magnitude(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long int_digits = 0;
  long first = 0;
  bool found = false;
  // Leading zeros are not counted: "123" has three digits, so its first one stands for 10^2.
  for (; i < t.size() && is_ascii_digit(t[i]); ++i) {
    if (!found && t[i] != '0') found = true;
    if (found) ++int_digits;
  }
  if (found) first = int_digits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    long pos = -1;
    // `pos` is the power of ten of the current fraction digit. In "0.00123e400" the first nonzero
    // digit is at -3, and the result is -3 + 400 = 397.
    for (; i < t.size() && is_ascii_digit(t[i]); ++i, --pos) {
      if (!found && t[i] != '0') {
        found = true;
        first = pos;
      }
    }
  }
  if (!found) return -1000000000L;
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size() && is_ascii_digit(t[i]); ++i) {
      // Further digits are read but ignored once `exp` has nine digits, so a very long exponent
      // cannot overflow the long.
      if (exp < 100000000L) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return first + exp;
}

template <class F>
bool parse_decimal_as(std::string_view text, F& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  const bool neg = !text.empty() && text[0] == '-';
  F v{};
  auto r = std::from_chars(b, e, v, std::chars_format::general);
  // from_chars reports too large and too small with the same error and leaves `v` unset, so the
  // magnitude of the text decides: "1e400" gives infinity and false, "1e-400" a zero of the same
  // sign and true.
  if (r.ec == std::errc::result_out_of_range) {
    if (significant_magnitude(text) > 0) {
      out = neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
      return false;
    }
    out = neg ? -F(0) : F(0);
    return true;
  }
  out = v;
  return !std::isinf(v);
}

}  // namespace

bool parse_decimal(std::string_view text, double& out) { return parse_decimal_as(text, out); }
bool parse_decimal(std::string_view text, float& out) { return parse_decimal_as(text, out); }

Decimal shortest_decimal(double value) { return decompose(value); }
Decimal shortest_decimal(float value) { return decompose(value); }

namespace {

// The plain layout straight from the shortest fixed-notation text, for magnitudes inside the
// plain range with a decade to spare below and integer parts the type holds exactly (below
// 2^53, 2^24), where that text holds the same shortest digits as the scientific one (above,
// fixed notation prints the exact integer digits instead). Returns false, appending nothing,
// for any other value.
template <class F>
bool append_plain_fast(std::string& out, F value, F upper) {
  const F mag = std::fabs(value);
  // Zero fails the lower limit and so gets its "0.0" or "-0.0" from `layout_shortest`.
  if (!(mag >= F(1e-4) && mag < upper)) return false;
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return false;
  const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  out.append(buf, n);
  // Fixed notation writes 250.0 as "250"; JSON text here keeps a decimal place on whole values.
  if (std::memchr(buf, '.', n) == nullptr) out.append(".0");
  return true;
}

}  // namespace

bool append_shortest(std::string& out, double value) {
  // Checked before anything is appended, so a refused value leaves `out` as it was.
  if (!std::isfinite(value)) return false;
  if (append_plain_fast(out, value, 1e15)) return true;
  layout_shortest(out, decompose(value), -5, 15);
  return true;
}

bool append_shortest(std::string& out, float value) {
  if (!std::isfinite(value)) return false;
  if (append_plain_fast(out, value, 1e7f)) return true;
  layout_shortest(out, decompose(value), -6, 12);
  return true;
}

std::string shortest_json(double value) {
  std::string out;
  if (!append_shortest(out, value)) out = "null";
  return out;
}

std::string shortest_json(float value) {
  std::string out;
  if (!append_shortest(out, value)) out = "null";
  return out;
}

std::string shortest_in_message(double value) {
  std::string out;
  if (!non_finite(out, value)) layout_shortest(out, decompose(value), -5, 15, false);
  return out;
}

std::string plain(double value) {
  std::string out;
  if (!non_finite(out, value)) layout_plain(out, decompose(value), false);
  return out;
}

std::string plain(float value) {
  std::string out;
  if (!non_finite(out, value)) layout_plain(out, decompose(value), false);
  return out;
}

std::string plain_with_point(double value) {
  std::string out;
  if (!non_finite(out, value)) layout_plain(out, decompose(value), true);
  return out;
}

std::string fixed(double value, int decimals) {
  std::string out;
  if (non_finite(out, value)) return out;
  // The largest double has 309 integer digits; with sign and point, that leaves room for 89
  // decimals.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string exponent(double value, int decimals) {
  std::string out;
  if (non_finite(out, value)) return out;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, decimals);
  // "d.dde+XX" or "d.dde-XX": drop the plus sign and the exponent's leading zeros.
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = text.find('e');
  out.assign(text.substr(0, e + 1));
  // For 0.001 this is "-03": the minus is copied, the sign character removed and the zero dropped,
  // leaving "-3". An exponent of "+00" keeps its last zero.
  std::string_view exp = text.substr(e + 1);
  if (exp.front() == '-') out += '-';
  exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
  return out;
}

std::string debug(double value) { return debug_form(value); }
std::string debug(float value) { return debug_form(value); }

}  // namespace ovix::base::text

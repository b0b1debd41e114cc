/*
 * Reads JSON from a text held in memory, moving one position forward and turning values into C++
 * types, a value tree or nothing at all when skipping. Steps return false after storing an error,
 * which the caller collects with take_error(), so a failure must be passed up before more is read.
 * Numbers first try a one-pass route for short plain decimals and fall back to a full scan from
 * the same position, which also produces the errors. Containers are walked by a pair of flags
 * shared between the loop and the element or key step, and building a tree counts nesting depth.
 */
#include "base/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text/ascii.hpp"
#include "base/text/debug_text.hpp"
#include "base/text/float.hpp"
#include "base/text/utf8.hpp"

namespace ovix::base::json {
namespace {

std::string integer_text(bool negative, std::uint64_t magnitude) {
  // A 64-bit magnitude has at most 20 digits, so the conversion fits; the sign is written
  // separately and no terminator is needed.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude);
  std::string out = negative ? "-" : "";
  out.append(buf, r.ptr);
  return out;
}

}  // namespace

std::string quoted_for_error(std::string_view s) { return debug_quoted(s); }

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Reader::error_at(std::size_t consumed, std::string_view message) const {
  // error_next() asks for one byte past the position, which at the end of the text would lie
  // outside it.
  if (consumed > text_.size()) consumed = text_.size();
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::string(message), line, static_cast<std::uint32_t>(consumed - line_start)};
}

// Counts the byte about to be read as consumed, so the column names that byte; error_here() names
// the last byte already taken.
Error Reader::error_next(std::string_view message) const { return error_at(pos_ + 1, message); }
Error Reader::error_here(std::string_view message) const { return error_at(pos_, message); }

bool Reader::take_end() {
  if (peek() >= 0) return raise(error_next("trailing characters"));
  return true;
}

bool Reader::open() {
  // The last level is not usable: reaching zero restores the count and fails before the bracket is
  // consumed, so the error points at the bracket. A successful call must be paired with leave().
  if (--depth_ == 0) {
    ++depth_;
    return raise(error_next("recursion limit exceeded"));
  }
  ++pos_;
  return true;
}

// The caller has already consumed the first letter. A wrong byte is consumed before it is
// compared, so "nulx" fails at column 4, on the x itself.
bool Reader::literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return raise(error_here("EOF while parsing a value"));
    if (text_[pos_++] != expected) return raise(error_here("expected ident"));
  }
  return true;
}

namespace {

// Eight bytes of the text as one little-endian word.
std::uint64_t load_eight(const char* p) {
  std::uint64_t word;
  // Copying avoids an unaligned read. At least eight bytes must remain at p, which the callers
  // check first.
  std::memcpy(&word, p, sizeof word);
  // The digit arithmetic expects the first character in the lowest byte on both byte orders.
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Whether each of the word's eight bytes is an ASCII digit: a byte from '0' to '9' has 0x3 in
// its high half, and adding 6 leaves that half unchanged only for those ten.
bool eight_digits(std::uint64_t word) {
  constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0;
  // For ':' (0x3A) adding 6 gives 0x40, so its high half becomes 4 and the comparison fails. A
  // byte from 0xFA up carries into its neighbour, but its own high half is already 0xF, so the
  // word is still refused.
  return ((word & high) | (((word + 0x0606060606060606) & high) >> 4)) == 0x3333333333333333;
}

// The value of eight ASCII digits (the first byte the most significant), by pairs, then
// pairs of pairs, then the two halves.
std::uint64_t eight_digit_value(std::uint64_t word) {
  // The word must already have passed eight_digits(); this leaves a value from 0 to 9 in each
  // byte, so the next step's byte sums stay at or below 99 and do not carry.
  word -= 0x3030303030303030;
  word = word * 10 + (word >> 8);  // each even byte: the value of its pair
  constexpr std::uint64_t pairs = 0x000000FF000000FF;
  constexpr std::uint64_t by_100 = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t by_1 = 1 + (std::uint64_t{10000} << 32);
  // For "12345678" the pairs are 12, 34, 56 and 78. The first product puts 12 * 1000000 + 56 * 100
  // in the upper half, the second adds 34 * 10000 + 78, and the shift leaves 12345678. The lower
  // half is too small to carry into the result.
  return (((word & pairs) * by_100) + (((word >> 16) & pairs) * by_1)) >> 32;
}

// 10^0 to 10^19.
constexpr auto kPowersOfTen = [] {
  // Twenty entries end at 10^19, the largest power of ten that fits in 64 bits.
  std::array<std::uint64_t, 20> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

// Consumes the run of digits at `p`, appending them to `acc` (acc * 10 + digit each), eight
// at a time while eight follow; `exact` turns false when `acc` cannot hold them all. Returns
// the end of the run.
inline const char* take_digits(const char* p, const char* end, std::uint64_t& acc, bool& exact) {
  const char* const start = p;
  // The starting value is kept because a fraction continues the integer part's digits, and both
  // the bound check and the slow pass need it.
  const std::uint64_t before = acc;
  // This first pass does not check for overflow. Unsigned wrap-around is harmless, since the
  // result is used only once the check below has shown that it fits.
  std::uint64_t v = acc;
  while (end - p >= 8) {
    const std::uint64_t word = load_eight(p);
    if (!eight_digits(word)) break;
    v = v * 100000000 + eight_digit_value(word);
    p += 8;
  }
  for (; p < end && is_ascii_digit(*p); ++p) {
    v = v * 10 + static_cast<std::uint64_t>(static_cast<unsigned char>(*p) - '0');
  }
  const std::size_t run = static_cast<std::size_t>(p - start);
  // before * 10^run + (a run of digits) < (before + 1) * 10^run <= 10^19 < 2^64.
  if (run < 19 && before < kPowersOfTen[19 - run]) {
    acc = v;
    return p;
  }
  // A long run: again, digit by digit, watching for overflow.
  v = before;
  for (p = start; p < end && is_ascii_digit(*p); ++p) {
    const std::uint64_t d = static_cast<unsigned char>(*p) - '0';
    // With v at 1844674407370955161, a final 5 just fits and a final 6 does not. The flag is not
    // set back to true here, and after an overflow the wrapped value in acc has no meaning, though
    // the end of the run is still right.
    if (v > (UINT64_MAX - d) / 10) exact = false;
    v = v * 10 + d;
  }
  acc = v;
  return p;
}

}  // namespace

// The position must stand on an existing byte, since the first character is read without an end
// check. On success pos_ is behind the number and the token holds its text range. What follows the
// number is left to the next step to judge.
bool Reader::scan_number(NumberToken& t) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = begin + pos_;
  t = NumberToken{};
  t.begin = pos_;
  // Errors stand where the reader stopped: `pos_` follows `p` before each.
  auto stop = [&](const char* at) { pos_ = static_cast<std::size_t>(at - begin); };
  if (*p == '-') {
    t.negative = true;
    ++p;
    if (p == end) {
      stop(p);
      return raise(error_here("EOF while parsing a value"));
    }
  }
  if (!is_ascii_digit(*p)) {
    stop(p);
    return raise(error_next("invalid number"));
  }
  // All digits, the fraction's too, as one integer while it holds them (`exact`).
  std::uint64_t digits = 0;
  bool exact = true;
  if (*p == '0') {
    // JSON allows no digit after a leading zero, so "01" fails at its second digit. For a lone
    // zero the magnitude keeps its initial value.
    ++p;
    if (p < end && is_ascii_digit(*p)) {
      stop(p);
      return raise(error_next("invalid number"));
    }
  } else {
    p = take_digits(p, end, digits, exact);
    t.magnitude = digits;
  }
  // Saved before the fraction is read, because a long fraction can also clear `exact`, and only an
  // integer part too large for 64 bits matters here.
  const bool overflow = !exact;
  int exponent = 0;
  if (p < end && *p == '.') {
    t.is_float = true;
    ++p;
    if (p == end) {
      stop(p);
      return raise(error_here("EOF while parsing a value"));
    }
    if (!is_ascii_digit(*p)) {
      stop(p);
      return raise(error_next("invalid number"));
    }
    const char* const fraction = p;
    p = take_digits(p, end, digits, exact);
    // The digits were joined across the point, so each fraction digit lowers the power by one:
    // 12.34e5 becomes 1234 with exponent -2 + 5 = 3. The cap keeps the conversion to int in range.
    exponent = -static_cast<int>(std::min<std::ptrdiff_t>(p - fraction, 1 << 30));
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    t.is_float = true;
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end) {
      stop(p);
      return raise(error_here("EOF while parsing a value"));
    }
    if (!is_ascii_digit(*p)) {
      stop(p);
      return raise(error_next("invalid number"));
    }
    int written = 0;
    for (; p < end && is_ascii_digit(*p); ++p) {
      // Later digits are still consumed but no longer counted, so the value stays below 1000000
      // and neither it nor its sum with the fraction's count can overflow an int.
      if (written < 100000) written = written * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -written : written;
  }
  // When the digits did not fit, digits_exact stays unset and conversion goes back to the number's
  // text.
  if (exact) {
    t.digits = digits;
    t.exponent = exponent;
    t.digits_exact = true;
  }
  // An integer beyond the unsigned 64-bit range is treated as floating point, so float readers
  // accept it while integer readers refuse it.
  if (overflow) t.is_float = true;
  // Negative integers thus have magnitudes from 1 to 2^63, which take_signed() relies on. Making
  // "-0" a float also preserves the sign of zero.
  if (t.negative && !t.is_float && (t.magnitude == 0 || t.magnitude > (std::uint64_t{1} << 63))) {
    t.is_float = true;  // "-0" and integers below the signed 64-bit range
  }
  stop(p);
  t.end = pos_;
  return true;
}

namespace {

// Powers of ten exact in double, and the doubles nearest their inverses.
constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr double kInversePowers[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,  1e-6,  1e-7,
                                     1e-8,  1e-9,  1e-10, 1e-11, 1e-12, 1e-13, 1e-14, 1e-15,
                                     1e-16, 1e-17, 1e-18, 1e-19, 1e-20, 1e-21, 1e-22};
// 10^22 is the largest power of ten that a double holds exactly: its odd factor 5^22 is still
// below 2^53.
constexpr int kMostPower = 22;
// Integers up to 2^53 convert to double without rounding.
constexpr std::uint64_t kMostDigits = std::uint64_t{1} << 53;

// A double from a decimal whose digits and power of ten are both exact in double: one
// correctly rounded multiplication or division, the same value the full conversion gives.
[[gnu::always_inline]] inline bool exact_decimal(std::uint64_t digits, int exponent, bool negative,
                                                 double& out) {
  if (digits > kMostDigits || exponent < -kMostPower || exponent > kMostPower) return false;
  double v = static_cast<double>(digits);
  // A negative exponent divides by the exact power, because the inverse is itself rounded and
  // multiplying by it would round twice. 1.25 is 125 / 100.
  v = exponent < 0 ? v / kPowers[-exponent] : v * kPowers[exponent];
  out = negative ? -v : v;
  return true;
}

// A float from a decimal of at most 2^53 digits and a power of ten from -22 to 22, through one
// double product: digits times 10^e, or times the double nearest 10^-e. The product lies within
// two of its last places of the decimal's value (one where both factors are exact), so it
// rounds to the float nearest the decimal unless a point halfway between two floats lies within
// that distance; those, and decimals beyond, are left to the full conversion (false). Such
// decimals lie from 1e-22 to 2^53 * 1e22, normal in both widths.
[[gnu::always_inline]] inline bool float_through_double(std::uint64_t digits, int exponent,
                                                        bool negative, float& out) {
  if (digits > kMostDigits || exponent < -kMostPower || exponent > kMostPower) return false;
  // Unlike exact_decimal(), this may multiply by a rounded inverse, since the check below covers
  // the small error.
  const double wide =
      static_cast<double>(digits) * (exponent < 0 ? kInversePowers[-exponent] : kPowers[exponent]);
  // The 29 low bits a float drops, against the half of the float's last place (2^28).
  const std::int64_t dropped = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(wide) &
                                                         ((std::uint64_t{1} << 29) - 1));
  // 16777217 is 2^24 + 1, halfway between two floats. Its dropped bits are exactly 2^28, the
  // distance is 0, and the full conversion decides. Further from the midpoint, the small error of
  // the product cannot change which float is nearest.
  const std::int64_t from_half = dropped - (std::int64_t{1} << 28);
  if (from_half >= -2 && from_half <= 2) return false;
  const float narrow = static_cast<float>(wide);
  out = negative ? -narrow : narrow;
  return true;
}

// The value in F of a scanned number (`token`, a Reader's number token, over `text`); false
// when it lies beyond F's range.
template <class F, class Token>
bool number_value(std::string_view text, const Token& token, F& out) {
  if (!token.is_float) {
    // The integer is converted straight to F, so it is rounded once; going through double first
    // could round a float twice.
    const F v = static_cast<F>(token.magnitude);
    out = token.negative ? -v : v;
    return true;
  }
  if (token.digits_exact) {
    if constexpr (std::is_same_v<F, float>) {
      if (float_through_double(token.digits, token.exponent, token.negative, out)) return true;
    } else if (exact_decimal(token.digits, token.exponent, token.negative, out)) {
      return true;
    }
  }
  // Reparses the original characters, so digits that did not fit in the token still count.
  return text::parse_decimal(text.substr(token.begin, token.end - token.begin), out);
}

// The plain decimal at `p` (an optional '-', digits without a leading zero or a single '0',
// an optional fraction, no exponent) of at most 19 digits, read in one pass: its digits as
// one integer, the count of fraction digits and the sign; the end, or null for any other
// number (the full scan then decides what it is, or which error).
struct PlainDecimal {
  std::uint64_t digits = 0;
  int fraction = 0;
  bool negative = false;
  bool is_float = false;
};

// Null means only "not handled here", not an error. The caller must leave its position unchanged
// and run the full scan, and must ignore d, which may be partly filled.
[[gnu::always_inline]] inline const char* plain_decimal(const char* p, const char* end,
                                                        PlainDecimal& d) {
  if (p < end && *p == '-') {
    d.negative = true;
    ++p;
  }
  if (p == end || !is_ascii_digit(*p)) return nullptr;
  const char* const start = p;
  std::uint64_t v = 0;
  if (*p == '0') {
    ++p;
    // A second digit after a zero is malformed; declining lets scan_number() raise the error.
    if (p < end && is_ascii_digit(*p)) return nullptr;
  } else {
    while (end - p >= 8) {
      const std::uint64_t word = load_eight(p);
      if (!eight_digits(word)) break;
      v = v * 100000000 + eight_digit_value(word);
      p += 8;
      // Two words make 16 digits and a third would pass the limit of 19. After at most 16, the
      // tail loop adds up to seven more, which may wrap v, but the count check at the end then
      // rejects the number.
      if (p - start > 16) return nullptr;
    }
    for (; p < end && is_ascii_digit(*p); ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  std::ptrdiff_t count = p - start;
  if (p < end && *p == '.') {
    d.is_float = true;
    // The fraction extends the same integer: 3.25 gives digits 325 and fraction 2.
    const char* const fraction = ++p;
    while (end - p >= 8) {
      const std::uint64_t word = load_eight(p);
      if (!eight_digits(word)) break;
      v = v * 100000000 + eight_digit_value(word);
      p += 8;
      // This bound is cautious: ten integer digits and eight fraction digits would fit, yet go to
      // the full scan. That costs time but not correctness.
      if (count + (p - fraction) > 16) return nullptr;
    }
    for (; p < end && is_ascii_digit(*p); ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    d.fraction = static_cast<int>(p - fraction);
    // "1." without a digit after the point is an error, which the full scan reports.
    if (d.fraction == 0) return nullptr;
    count += d.fraction;
  }
  // 19 digits always fit in 64 bits; an exponent is left to the full scan.
  if (count > 19 || (p < end && (*p == 'e' || *p == 'E'))) return nullptr;
  d.digits = v;
  return p;
}

}  // namespace

bool Reader::number_to_f64(const NumberToken& t, double& out) {
  // The error is placed at the current position, so this is to be called right after
  // scan_number(), while that is the end of the number.
  if (!number_value(text_, t, out)) return raise(error_here("number out of range"));
  return true;
}

std::string Reader::describe_number(const NumberToken& t) const {
  if (t.is_float) return "number";
  return "integer `" + integer_text(t.negative, t.magnitude) + "`";
}

// Starts behind the opening quote and ends behind the closing one. Text is appended, so callers
// wanting a fresh string clear it first. A null `out` only moves past the string. Raw bytes are
// copied without a UTF-8 check, which callers that keep the text do afterwards.
bool Reader::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  while (true) {
    const std::size_t start = pos_;
    // Ordinary bytes are gathered as a run and appended at once; a quote, a backslash, a control
    // byte or the end of the text stops the run.
    while (pos_ < n) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= n) return raise(error_here("EOF while parsing a string"));
    // Consumed before it is examined, so an error about this byte counts it in the column.
    const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return true;
    if (c < 0x20) {
      return raise(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash.
    if (pos_ >= n) return raise(error_here("EOF while parsing a string"));
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      // Leaves `plain` at zero, which sends control on to the hex digits below.
      case 'u':
        break;
      default:
        return raise(error_here("invalid escape"));
    }
    if (plain) {
      if (out) out->push_back(plain);
      continue;
    }
    // Reads exactly four hex digits, each shifting the value by four bits. It returns false with
    // the error already stored, so callers just pass that on.
    auto hex4 = [&](std::uint32_t& v) {
      v = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= n) return raise(error_here("EOF while parsing a string"));
        const int h = base::ascii_hex_value(text_[pos_++]);
        if (h < 0) return raise(error_here("invalid escape"));
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      return true;
    };
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (!out) continue;  // skipped strings: surrogate pairing is not checked
    // A low surrogate has meaning only after a high one, and that pairing consumes it further
    // down; met here, it stands alone.
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return raise(error_here("lone leading surrogate in hex escape"));
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (pos_ >= n) return raise(error_here("EOF while parsing a string"));
        if (text_[pos_++] != expected) return raise(error_here("unexpected end of hex escape"));
      }
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return raise(error_here("lone leading surrogate in hex escape"));
      }
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(*out, static_cast<char32_t>(code));
  }
}

// The resulting view points into the source text, or into key_ when the key needed decoding. In
// the second case the next key that takes this route overwrites it, so a caller keeping the key
// must copy it.
bool Reader::scan_key(std::string_view& key) {
  // Most keys hold no escape: they are read in place, and an ASCII one needs no UTF-8 check.
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  unsigned char seen = 0;
  while (pos_ < n) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      key = text_.substr(start, pos_ - start);
      ++pos_;
      if (seen >= 0x80 && !is_valid_utf8(key))
        return raise(error_here("invalid unicode code point"));
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    // Combining the bytes with OR leaves the top bit set if at least one was not ASCII, so one
    // test afterwards covers the whole key.
    seen |= c;
    ++pos_;
  }
  // The slow route starts over so that the part before the escape is copied too. It also raises
  // the errors for control bytes and a missing closing quote.
  pos_ = start;
  key_.clear();
  if (!scan_string(&key_)) return false;
  if (!is_valid_utf8(key_)) return raise(error_here("invalid unicode code point"));
  key = key_;
  return true;
}

// Scalars are read to their end to describe them, so the error stands behind the value. An error
// inside the value takes precedence over the type mismatch. Arrays and objects are only named and
// stay unconsumed.
Error Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return error_next("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!literal("ull")) return take_error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!literal("rue")) return take_error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!literal("alse")) return take_error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s)) return take_error();
      if (!is_valid_utf8(s)) return error_here("invalid unicode code point");
      found = "string " + debug_quoted(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_ascii_digit(static_cast<char>(c))) {
        NumberToken t;
        if (!scan_number(t)) return take_error();
        found = describe_number(t);
        break;
      }
      return error_next("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return error_here(message);
}

bool Reader::scan_integer(std::string_view expected, NumberToken& t) {
  const int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c != '-' && !is_ascii_digit(static_cast<char>(c))) return raise_invalid_type(expected);
  if (!scan_number(t)) return false;
  // Covers fractions and exponents as well as "-0" and integers outside the 64-bit ranges. The
  // value is converted only to show it in the message, and if that fails, the range error is
  // reported instead.
  if (t.is_float) {
    double d = 0;
    if (!number_to_f64(t, d)) return false;
    return raise(error_here("invalid type: floating point `" + text::shortest_in_message(d) +
                            "`, expected " + std::string(expected)));
  }
  return true;
}

bool Reader::take_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (peek() >= 0) {
    PlainDecimal d;
    const char* const begin = text_.data();
    const char* const end = plain_decimal(begin + pos_, begin + text_.size(), d);
    // A sign, a point or a value above max leaves pos_ untouched, so the full scan reads the same
    // number again and either accepts it or builds the exact message.
    if (end != nullptr && !d.is_float && !d.negative && d.digits <= max) {
      pos_ = static_cast<std::size_t>(end - begin);
      out = d.digits;
      return true;
    }
  }
  return take_unsigned_scanned(max, expected, out);
}

bool Reader::take_unsigned_scanned(std::uint64_t max, std::string_view expected,
                                   std::uint64_t& out) {
  NumberToken t;
  if (!scan_integer(expected, t)) return false;
  // The number is already consumed, so the error stands behind its last digit.
  if (t.negative || t.magnitude > max) {
    return raise(error_here("invalid value: integer `" + integer_text(t.negative, t.magnitude) +
                            "`, expected " + std::string(expected)));
  }
  out = t.magnitude;
  return true;
}

bool Reader::take_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                         std::int64_t& out) {
  NumberToken t;
  if (!scan_integer(expected, t)) return false;
  bool in_range;
  std::int64_t v = 0;
  // The negation is done in unsigned arithmetic: 5 becomes 2^64 - 5, which converts to -5, and
  // 2^63 becomes the lowest 64-bit value. Negating after a signed conversion would overflow for
  // that last case.
  if (t.negative) {
    // magnitude is 1 ..= 2^63 here.
    v = static_cast<std::int64_t>(0 - t.magnitude);
    in_range = v >= min;
  } else {
    // Compared as unsigned, because a magnitude above the signed range would turn negative if
    // converted first. This requires max to be zero or more.
    in_range = t.magnitude <= static_cast<std::uint64_t>(max);
    v = static_cast<std::int64_t>(t.magnitude);
  }
  if (!in_range) {
    return raise(error_here("invalid value: integer `" + integer_text(t.negative, t.magnitude) +
                            "`, expected " + std::string(expected)));
  }
  out = v;
  return true;
}

bool Reader::take_f64(double& out) {
  const int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c != '-' && !is_ascii_digit(static_cast<char>(c))) return raise_invalid_type("f64");
  {
    PlainDecimal d;
    const char* const begin = text_.data();
    const char* const end = plain_decimal(begin + pos_, begin + text_.size(), d);
    // At most 19 fraction digits are possible here, within the table of powers, so in practice the
    // 2^53 limit on the digits decides. On refusal the position has not moved.
    if (end != nullptr && exact_decimal(d.digits, -d.fraction, d.negative, out)) {
      pos_ = static_cast<std::size_t>(end - begin);
      return true;
    }
  }
  return take_f64_scanned(out);
}

bool Reader::take_f64_scanned(double& out) {
  NumberToken t;
  return scan_number(t) && number_to_f64(t, out);
}

bool Reader::take_f32(float& out) {
  const int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c != '-' && !is_ascii_digit(static_cast<char>(c))) return raise_invalid_type("f32");
  {
    PlainDecimal d;
    const char* const begin = text_.data();
    const char* const end = plain_decimal(begin + pos_, begin + text_.size(), d);
    // Reads straight to float instead of narrowing a double from take_f64(), since two successive
    // roundings can give a neighbouring float near a midpoint.
    if (end != nullptr && float_through_double(d.digits, -d.fraction, d.negative, out)) {
      pos_ = static_cast<std::size_t>(end - begin);
      return true;
    }
  }
  return take_f32_scanned(out);
}

bool Reader::take_f32_scanned(float& out) {
  NumberToken t;
  if (!scan_number(t)) return false;
  if (!number_value(text_, t, out)) return raise(error_here("number out of range"));
  return true;
}

bool Reader::take_bool(bool& out) {
  const int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c == 't') {
    ++pos_;
    // Set before the rest of the word is checked, so `out` may have changed even when the call
    // fails.
    out = true;
    return literal("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return literal("alse");
  }
  return raise_invalid_type("a boolean");
}

bool Reader::take_string(std::string& out) {
  const int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c != '"') return raise_invalid_type("a string");
  ++pos_;
  // The old content is dropped here, and after a failure the string may hold the part decoded so
  // far.
  out.clear();
  if (!scan_string(&out)) return false;
  if (!is_valid_utf8(out)) return raise(error_here("invalid unicode code point"));
  return true;
}

bool Reader::take_null(bool& was_null) {
  was_null = false;
  // The return value reports errors, not whether null was found. Another value, or the end of the
  // text, gives true with was_null false and is left for the next reader.
  if (peek() != 'n') return true;
  ++pos_;
  if (!literal("ull")) return false;
  was_null = true;
  return true;
}

// Called before each element, with `first` true initially and the opening bracket consumed. For
// [1,2] the first call only clears the flag, the second takes the comma, and the third sees the
// bracket and sets `more` to false. The closing bracket stays unconsumed for the caller.
bool Reader::take_element(bool& first, bool& more) {
  int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a list"));
  more = c != ']';
  if (!more) return true;
  // No comma is due before the first element. For "[,1]" this call succeeds and the element's
  // reader rejects the comma.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return raise(error_next("expected `,` or `]`"));
  ++pos_;
  c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  // Checked here because the element's reader would report the bracket as a missing value instead.
  if (c == ']') return raise(error_next("trailing comma"));
  return true;
}

// Called when all expected elements have been read. It consumes the closing bracket itself, unlike
// take_element().
bool Reader::take_exact_array_end() {
  int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    // The comma is passed so that the error points at the surplus element: [1,2,3] read as a pair
    // fails at column 6, on the 3.
    ++pos_;
    c = peek();
    if (c == ']') return raise(error_next("trailing comma"));
  }
  return raise(error_next("trailing characters"));
}

// Up to the opening quote of the next key (consumed; `more` true), or the `}` (not consumed;
// `more` false).
[[gnu::always_inline]] inline bool Reader::open_key(bool& first, bool& more) {
  int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing an object"));
  more = c != '}';
  if (!more) return true;
  // The first key follows the brace directly, so a leading comma falls through to "key must be a
  // string".
  if (first) {
    first = false;
  } else {
    if (c != ',') return raise(error_next("expected `,` or `}`"));
    ++pos_;
    c = peek();
  }
  if (c == '"') {
    ++pos_;
    return true;
  }
  if (c == '}') return raise(error_next("trailing comma"));
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  return raise(error_next("key must be a string"));
}

bool Reader::take_key(bool& first, std::string_view& key, bool& more) {
  // With no further key, the call succeeds and leaves `key` as it was, so callers must look at
  // `more` before using it.
  return open_key(first, more) && (!more || scan_key(key));
}

bool Reader::take_colon_slow() {
  if (peek() == ':') {
    ++pos_;
    return true;
  }
  // The peek above has passed the white space, so reaching the size here means the text ended
  // after the key.
  if (pos_ >= text_.size()) return raise(error_next("EOF while parsing an object"));
  return raise(error_next("expected `:`"));
}

// Calls itself for nested values, with open() limiting the depth. `out` is assigned only once a
// value is complete, so a failed read leaves it unchanged.
bool Reader::take_value(Value& out) {
  const int c = peek();
  switch (c) {
    case -1:
      return raise(error_next("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (!literal("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++pos_;
      if (!literal("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!literal("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      ++pos_;
      std::string s;
      if (!scan_string(&s)) return false;
      if (!is_valid_utf8(s)) return raise(error_here("invalid unicode code point"));
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      if (!open()) return false;
      Array elements;
      bool first = true;
      bool more = false;
      while (true) {
        if (!take_element(first, more)) return false;
        if (!more) break;
        Value v;
        if (!take_value(v)) return false;
        elements.push_back(std::move(v));
      }
      // Gives back the level taken by open(), so that siblings do not add up as nesting. The
      // closing bracket still waits, since take_element() left it there.
      leave();
      close_array();
      out = Value(std::move(elements));
      return true;
    }
    case '{': {
      if (!open()) return false;
      std::vector<Member> members;
      bool first = true;
      bool more = false;
      std::string_view key;
      while (true) {
        if (!take_key(first, key, more)) return false;
        if (!more) break;
        std::string name(key);  // the view ends with the next step
        if (!take_colon()) return false;
        Value v;
        if (!take_value(v)) return false;
        members.push_back(Member{std::move(name), std::move(v)});
      }
      leave();
      close_object();
      // Members are handed over in text order with repeated keys included; this loop does not look
      // for duplicates.
      out = Value(Object::from_members(std::move(members)));
      return true;
    }
    default:
      if (c == '-' || is_ascii_digit(static_cast<char>(c))) {
        NumberToken t;
        if (!scan_number(t)) return false;
        const Number::Form form = t.is_float   ? Number::Form::Float
                                  : t.negative ? Number::Form::Negative
                                               : Number::Form::Unsigned;
        // The number is passed on as its source characters, so 1.10 keeps its last zero and long
        // digit runs are not rounded.
        out = Value(Number(std::string(text_.substr(t.begin, t.end - t.begin)), form));
        return true;
      }
      return raise(error_next("expected value"));
  }
}

// Passes over one complete value. Nesting is tracked in a string of opening brackets instead of by
// recursion, so the limit in open() does not apply. For [1,{"x":null}] the stack goes from "[" to
// "[{" and back, and the value ends when the last bracket is matched with nothing left on the
// stack.
bool Reader::skip() {
  // Open containers, innermost last; kept on the heap so that depth costs no stack.
  std::string stack;
  while (true) {
    int c = peek();
    // Zero means that a scalar was read; otherwise it holds the bracket of a container just
    // opened.
    char frame = 0;
    switch (c) {
      case -1:
        return raise(error_next("EOF while parsing a value"));
      case 'n':
        ++pos_;
        if (!literal("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!literal("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!literal("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!scan_string(nullptr)) return false;
        break;
      case '[':
      case '{':
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_ascii_digit(static_cast<char>(c))) {
          NumberToken t;
          if (!scan_number(t)) return false;
          break;
        }
        return raise(error_next("expected value"));
    }
    bool accept_comma = false;
    // A scalar is complete, so the innermost container is taken off the stack to see whether it
    // continues. If it does, it is pushed again at the bottom of the loop.
    if (frame == 0) {
      if (stack.empty()) return true;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    // Close every container that ends here; stop at a comma or at a new container's first
    // element.
    while (true) {
      c = peek();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      // A closed container is itself a finished value in the one around it, so the loop carries on
      // there, where a comma is now allowed.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return raise(
            error_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return raise(error_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // Reached only for a container just opened, whose first element or key begins here.
      break;
    }
    // Every object value has a key before it, both after the brace and after a comma, so key and
    // colon are consumed here and the main loop sees only values.
    if (frame == '{') {
      c = peek();
      if (c == '"') {
        ++pos_;
        if (!scan_string(nullptr)) return false;
      } else if (c < 0) {
        return raise(error_next("EOF while parsing an object"));
      } else {
        return raise(error_next("key must be a string"));
      }
      if (!take_colon()) return false;
    }
    stack.push_back(frame);
  }
}

JsonResult<Value> parse(std::string_view text) {
  Reader r(text);
  Value v;
  // The end check runs only after a good value, so the first error is the one returned. It also
  // refuses a second value after the first.
  if (!r.take_value(v) || !r.take_end()) return fail(r.take_error());
  return v;
}

}  // namespace ovix::base::json

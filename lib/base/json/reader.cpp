#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>

#include "base/text/ascii.hpp"
#include "base/text/debug_text.hpp"
#include "base/text/float.hpp"
#include "base/text/utf8.hpp"

namespace ovix::base::json {
namespace {

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string integer_text(bool negative, std::uint64_t magnitude) {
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

Error Reader::error_next(std::string_view message) const { return error_at(pos_ + 1, message); }
Error Reader::error_here(std::string_view message) const { return error_at(pos_, message); }

bool Reader::take_end() {
  if (peek() >= 0) return raise(error_next("trailing characters"));
  return true;
}

bool Reader::open() {
  if (--depth_ == 0) {
    ++depth_;
    return raise(error_next("recursion limit exceeded"));
  }
  ++pos_;
  return true;
}

bool Reader::literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return raise(error_here("EOF while parsing a value"));
    if (text_[pos_++] != expected) return raise(error_here("expected ident"));
  }
  return true;
}

bool Reader::scan_number(NumberToken& t) {
  const std::size_t n = text_.size();
  t = NumberToken{};
  t.begin = pos_;
  if (text_[pos_] == '-') {
    t.negative = true;
    ++pos_;
    if (pos_ >= n) return raise(error_here("EOF while parsing a value"));
  }
  unsigned char c = static_cast<unsigned char>(text_[pos_]);
  if (!is_digit(c)) return raise(error_next("invalid number"));
  bool overflow = false;
  if (c == '0') {
    ++pos_;
    if (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return raise(error_next("invalid number"));
    }
  } else {
    std::uint64_t m = 0;
    while (pos_ < n && is_digit(c = static_cast<unsigned char>(text_[pos_]))) {
      const std::uint64_t d = c - '0';
      if (m > (UINT64_MAX - d) / 10) overflow = true;
      m = m * 10 + d;
      ++pos_;
    }
    t.magnitude = m;
  }
  // All digits, the fraction's too, as one integer while it holds them (`digits_exact`).
  std::uint64_t digits = t.magnitude;
  bool digits_exact = !overflow;
  int exponent = 0;
  if (pos_ < n && text_[pos_] == '.') {
    t.is_float = true;
    ++pos_;
    if (pos_ >= n) return raise(error_here("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return raise(error_next("invalid number"));
    }
    while (pos_ < n && is_digit(c = static_cast<unsigned char>(text_[pos_]))) {
      const std::uint64_t d = c - '0';
      if (digits > (UINT64_MAX - d) / 10) digits_exact = false;
      digits = digits * 10 + d;
      --exponent;
      ++pos_;
    }
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    t.is_float = true;
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) negative_exponent = text_[pos_++] == '-';
    if (pos_ >= n) return raise(error_here("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return raise(error_next("invalid number"));
    }
    int written = 0;
    while (pos_ < n && is_digit(c = static_cast<unsigned char>(text_[pos_]))) {
      if (written < 100000) written = written * 10 + (c - '0');
      ++pos_;
    }
    exponent += negative_exponent ? -written : written;
  }
  if (digits_exact) {
    t.digits = digits;
    t.exponent = exponent;
    t.digits_exact = true;
  }
  if (overflow) t.is_float = true;
  if (t.negative && !t.is_float && (t.magnitude == 0 || t.magnitude > (std::uint64_t{1} << 63))) {
    t.is_float = true;  // "-0" and integers below the signed 64-bit range
  }
  t.end = pos_;
  return true;
}

namespace {

// A decimal whose digits and power of ten are both exact in F converts with one correctly
// rounded multiplication or division, the same value the full conversion gives.
template <class F>
bool exact_decimal(std::uint64_t digits, int exponent, bool negative, F& out) {
  constexpr bool is_float = sizeof(F) == 4;
  constexpr std::uint64_t most_digits = is_float ? (std::uint64_t{1} << 24) : (std::uint64_t{1} << 53);
  constexpr int most_power = is_float ? 10 : 22;
  static constexpr F powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (digits > most_digits || exponent < -most_power || exponent > most_power) return false;
  F v = static_cast<F>(digits);
  v = exponent < 0 ? v / powers[-exponent] : v * powers[exponent];
  out = negative ? -v : v;
  return true;
}

// The value in F of a scanned number (`token`, a Reader's number token, over `text`); false
// when it lies beyond F's range.
template <class F, class Token>
bool number_value(std::string_view text, const Token& token, F& out) {
  if (!token.is_float) {
    const F v = static_cast<F>(token.magnitude);
    out = token.negative ? -v : v;
    return true;
  }
  if (token.digits_exact && exact_decimal(token.digits, token.exponent, token.negative, out)) {
    return true;
  }
  return text::parse_decimal(text.substr(token.begin, token.end - token.begin), out);
}

}  // namespace

bool Reader::number_to_f64(const NumberToken& t, double& out) {
  if (!number_value(text_, t, out)) return raise(error_here("number out of range"));
  return true;
}

std::string Reader::describe_number(const NumberToken& t) const {
  if (t.is_float) return "number";
  return "integer `" + integer_text(t.negative, t.magnitude) + "`";
}

bool Reader::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  while (true) {
    const std::size_t start = pos_;
    while (pos_ < n) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= n) return raise(error_here("EOF while parsing a string"));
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
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return raise(error_here("invalid escape"));
    }
    if (plain) {
      if (out) out->push_back(plain);
      continue;
    }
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
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    base::append_utf8(*out, static_cast<char32_t>(code));
  }
}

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
      if (seen >= 0x80 && !is_valid_utf8(key)) return raise(error_here("invalid unicode code point"));
      return true;
    }
    if (c == '\\' || c < 0x20) break;
    seen |= c;
    ++pos_;
  }
  pos_ = start;
  key_.clear();
  if (!scan_string(&key_)) return false;
  if (!is_valid_utf8(key_)) return raise(error_here("invalid unicode code point"));
  key = key_;
  return true;
}

Error Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1: return error_next("EOF while parsing a value");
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
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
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
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return raise_invalid_type(expected);
  if (!scan_number(t)) return false;
  if (t.is_float) {
    double d = 0;
    if (!number_to_f64(t, d)) return false;
    return raise(error_here("invalid type: floating point `" + text::shortest_in_message(d) +
                            "`, expected " + std::string(expected)));
  }
  return true;
}

bool Reader::take_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  NumberToken t;
  if (!scan_integer(expected, t)) return false;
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
  if (t.negative) {
    // magnitude is 1 ..= 2^63 here.
    v = static_cast<std::int64_t>(0 - t.magnitude);
    in_range = v >= min;
  } else {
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
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return raise_invalid_type("f64");
  NumberToken t;
  return scan_number(t) && number_to_f64(t, out);
}

bool Reader::take_f32(float& out) {
  const int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return raise_invalid_type("f32");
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
  out.clear();
  if (!scan_string(&out)) return false;
  if (!is_valid_utf8(out)) return raise(error_here("invalid unicode code point"));
  return true;
}

bool Reader::take_null(bool& was_null) {
  was_null = false;
  if (peek() != 'n') return true;
  ++pos_;
  if (!literal("ull")) return false;
  was_null = true;
  return true;
}

bool Reader::take_element(bool& first, bool& more) {
  int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a list"));
  more = c != ']';
  if (!more) return true;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return raise(error_next("expected `,` or `]`"));
  ++pos_;
  c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  if (c == ']') return raise(error_next("trailing comma"));
  return true;
}

bool Reader::take_exact_array_end() {
  int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    c = peek();
    if (c == ']') return raise(error_next("trailing comma"));
  }
  return raise(error_next("trailing characters"));
}

bool Reader::take_key(bool& first, std::string_view& key, bool& more) {
  int c = peek();
  if (c < 0) return raise(error_next("EOF while parsing an object"));
  more = c != '}';
  if (!more) return true;
  if (first) {
    first = false;
  } else {
    if (c != ',') return raise(error_next("expected `,` or `}`"));
    ++pos_;
    c = peek();
  }
  if (c == '"') {
    ++pos_;
    return scan_key(key);
  }
  if (c == '}') return raise(error_next("trailing comma"));
  if (c < 0) return raise(error_next("EOF while parsing a value"));
  return raise(error_next("key must be a string"));
}

bool Reader::take_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return raise(error_next("EOF while parsing an object"));
  return raise(error_next("expected `:`"));
}

bool Reader::take_value(Value& out) {
  const int c = peek();
  switch (c) {
    case -1: return raise(error_next("EOF while parsing a value"));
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
      out = Value(Object::from_members(std::move(members)));
      return true;
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        NumberToken t;
        if (!scan_number(t)) return false;
        const Number::Form form = t.is_float   ? Number::Form::Float
                                  : t.negative ? Number::Form::Negative
                                               : Number::Form::Unsigned;
        out = Value(Number(std::string(text_.substr(t.begin, t.end - t.begin)), form));
        return true;
      }
      return raise(error_next("expected value"));
  }
}

bool Reader::skip() {
  // Open containers, innermost last; kept on the heap so that depth costs no stack.
  std::string stack;
  while (true) {
    int c = peek();
    char frame = 0;
    switch (c) {
      case -1: return raise(error_next("EOF while parsing a value"));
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
        if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
          NumberToken t;
          if (!scan_number(t)) return false;
          break;
        }
        return raise(error_next("expected value"));
    }
    bool accept_comma = false;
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
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return raise(error_next(frame == '[' ? "EOF while parsing a list"
                                             : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return raise(error_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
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
  if (!r.take_value(v) || !r.take_end()) return fail(r.take_error());
  return v;
}

}  // namespace ovix::base::json

#include "base/json/reader.hpp"

#include <charconv>
#include <cmath>

#include "base/text/debug_text.hpp"
#include "base/text/float.hpp"
#include "base/text/utf8.hpp"

namespace ovix::base::json {
namespace {

constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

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

int Reader::peek() {
  const std::size_t n = text_.size();
  while (pos_ < n && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
}

JsonResult<void> Reader::expect_end() {
  if (peek() >= 0) return fail(error_next("trailing characters"));
  return {};
}

JsonResult<void> Reader::enter() {
  if (--depth_ == 0) {
    ++depth_;
    return fail(error_next("recursion limit exceeded"));
  }
  ++pos_;
  return {};
}

JsonResult<void> Reader::literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (text_[pos_++] != expected) return fail(error_here("expected ident"));
  }
  return {};
}

JsonResult<Reader::NumberToken> Reader::scan_number() {
  const std::size_t n = text_.size();
  NumberToken t;
  t.begin = pos_;
  if (text_[pos_] == '-') {
    t.negative = true;
    ++pos_;
    if (pos_ >= n) return fail(error_here("EOF while parsing a value"));
  }
  unsigned char c = static_cast<unsigned char>(text_[pos_]);
  if (!is_digit(c)) return fail(error_next("invalid number"));
  bool overflow = false;
  if (c == '0') {
    ++pos_;
    if (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return fail(error_next("invalid number"));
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
  if (pos_ < n && text_[pos_] == '.') {
    t.is_float = true;
    ++pos_;
    if (pos_ >= n) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return fail(error_next("invalid number"));
    }
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    t.is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(static_cast<unsigned char>(text_[pos_]))) {
      return fail(error_next("invalid number"));
    }
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  if (overflow) t.is_float = true;
  if (t.negative && !t.is_float && (t.magnitude == 0 || t.magnitude > (std::uint64_t{1} << 63))) {
    t.is_float = true;  // "-0" and integers below the signed 64-bit range
  }
  t.end = pos_;
  return t;
}

JsonResult<double> Reader::number_to_f64(const NumberToken& t) {
  double d = 0;
  if (!t.is_float) {
    d = static_cast<double>(t.magnitude);
    return t.negative ? -d : d;
  }
  if (!text::parse_decimal(text_.substr(t.begin, t.end - t.begin), d)) {
    return fail(error_here("number out of range"));
  }
  return d;
}

std::string Reader::describe_number(const NumberToken& t) const {
  if (t.is_float) return "number";
  return "integer `" + integer_text(t.negative, t.magnitude) + "`";
}

JsonResult<void> Reader::scan_string(std::string* out) {
  const std::size_t n = text_.size();
  while (true) {
    const std::size_t start = pos_;
    while (pos_ < n) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + start, pos_ - start);
    if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
    const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '"') return {};
    if (c < 0x20) {
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash.
    if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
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
      default: return fail(error_here("invalid escape"));
    }
    if (plain) {
      if (out) out->push_back(plain);
      continue;
    }
    auto hex4 = [&]() -> JsonResult<std::uint32_t> {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
        const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
        if (h < 0) return fail(error_here("invalid escape"));
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      return v;
    };
    auto cp = hex4();
    if (!cp) return fail(std::move(cp.error()));
    if (!out) continue;  // skipped strings: surrogate pairing is not checked
    std::uint32_t code = *cp;
    if (code >= 0xDC00 && code <= 0xDFFF) {
      return fail(error_here("lone leading surrogate in hex escape"));
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (pos_ >= n) return fail(error_here("EOF while parsing a string"));
        if (text_[pos_++] != expected) return fail(error_here("unexpected end of hex escape"));
      }
      auto low = hex4();
      if (!low) return fail(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) {
        return fail(error_here("lone leading surrogate in hex escape"));
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(*out, code);
  }
}

Error Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1: return error_next("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (auto r = literal("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++pos_;
      if (auto r = literal("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (auto r = literal("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = scan_string(&s); !r) return r.error();
      if (!is_valid_utf8(s)) return error_here("invalid unicode code point");
      found = "string " + debug_quoted(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        auto t = scan_number();
        if (!t) return t.error();
        found = describe_number(*t);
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

JsonResult<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type(expected));
  auto t = scan_number();
  if (!t) return fail(std::move(t.error()));
  if (t->is_float) {
    auto d = number_to_f64(*t);
    if (!d) return fail(std::move(d.error()));
    return fail(error_here("invalid type: floating point `" + text::shortest_in_message(*d) +
                           "`, expected " + std::string(expected)));
  }
  if (t->negative || t->magnitude > max) {
    return fail(error_here("invalid value: integer `" + integer_text(t->negative, t->magnitude) +
                           "`, expected " + std::string(expected)));
  }
  return t->magnitude;
}

JsonResult<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max,
                                             std::string_view expected) {
  const int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type(expected));
  auto t = scan_number();
  if (!t) return fail(std::move(t.error()));
  if (t->is_float) {
    auto d = number_to_f64(*t);
    if (!d) return fail(std::move(d.error()));
    return fail(error_here("invalid type: floating point `" + text::shortest_in_message(*d) +
                           "`, expected " + std::string(expected)));
  }
  bool in_range;
  std::int64_t v = 0;
  if (t->negative) {
    // magnitude is 1 ..= 2^63 here.
    v = static_cast<std::int64_t>(0 - t->magnitude);
    in_range = v >= min;
  } else {
    in_range = t->magnitude <= static_cast<std::uint64_t>(max);
    v = static_cast<std::int64_t>(t->magnitude);
  }
  if (!in_range) {
    return fail(error_here("invalid value: integer `" + integer_text(t->negative, t->magnitude) +
                           "`, expected " + std::string(expected)));
  }
  return v;
}

JsonResult<double> Reader::read_f64() {
  const int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type("f64"));
  auto t = scan_number();
  if (!t) return fail(std::move(t.error()));
  return number_to_f64(*t);
}

JsonResult<float> Reader::read_f32() {
  const int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail(invalid_type("f32"));
  auto t = scan_number();
  if (!t) return fail(std::move(t.error()));
  if (!t->is_float) {
    const float f = static_cast<float>(t->magnitude);
    return t->negative ? -f : f;
  }
  float f = 0;
  if (!text::parse_decimal(text_.substr(t->begin, t->end - t->begin), f)) {
    return fail(error_here("number out of range"));
  }
  return f;
}

JsonResult<bool> Reader::read_bool() {
  const int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c == 't') {
    ++pos_;
    if (auto r = literal("rue"); !r) return fail(std::move(r.error()));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    if (auto r = literal("alse"); !r) return fail(std::move(r.error()));
    return false;
  }
  return fail(invalid_type("a boolean"));
}

JsonResult<void> Reader::read_string(std::string& out) {
  const int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c != '"') return fail(invalid_type("a string"));
  ++pos_;
  out.clear();
  if (auto r = scan_string(&out); !r) return r;
  if (!is_valid_utf8(out)) return fail(error_here("invalid unicode code point"));
  return {};
}

JsonResult<bool> Reader::read_null() {
  if (peek() != 'n') return false;
  ++pos_;
  if (auto r = literal("ull"); !r) return fail(std::move(r.error()));
  return true;
}

JsonResult<bool> Reader::next_element(bool& first) {
  int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return fail(error_next("expected `,` or `]`"));
  ++pos_;
  c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  if (c == ']') return fail(error_next("trailing comma"));
  return true;
}

JsonResult<void> Reader::end_exact_array() {
  int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing a list"));
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    c = peek();
    if (c == ']') return fail(error_next("trailing comma"));
  }
  return fail(error_next("trailing characters"));
}

JsonResult<bool> Reader::next_key(bool& first, std::string& key) {
  int c = peek();
  if (c < 0) return fail(error_next("EOF while parsing an object"));
  if (c == '}') return false;
  if (first) {
    first = false;
  } else {
    if (c != ',') return fail(error_next("expected `,` or `}`"));
    ++pos_;
    c = peek();
  }
  if (c == '"') {
    ++pos_;
    key.clear();
    if (auto r = scan_string(&key); !r) return fail(std::move(r.error()));
    if (!is_valid_utf8(key)) return fail(error_here("invalid unicode code point"));
    return true;
  }
  if (c == '}') return fail(error_next("trailing comma"));
  if (c < 0) return fail(error_next("EOF while parsing a value"));
  return fail(error_next("key must be a string"));
}

JsonResult<void> Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return fail(error_next("EOF while parsing an object"));
  return fail(error_next("expected `:`"));
}

JsonResult<Value> Reader::read_value() {
  const int c = peek();
  switch (c) {
    case -1: return fail(error_next("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (auto r = literal("ull"); !r) return fail(std::move(r.error()));
      return Value();
    case 't':
      ++pos_;
      if (auto r = literal("rue"); !r) return fail(std::move(r.error()));
      return Value(true);
    case 'f':
      ++pos_;
      if (auto r = literal("alse"); !r) return fail(std::move(r.error()));
      return Value(false);
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = scan_string(&s); !r) return fail(std::move(r.error()));
      if (!is_valid_utf8(s)) return fail(error_here("invalid unicode code point"));
      return Value(std::move(s));
    }
    case '[': {
      if (auto r = enter(); !r) return fail(std::move(r.error()));
      Array elements;
      bool first = true;
      while (true) {
        auto more = next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto v = read_value();
        if (!v) return v;
        elements.push_back(std::move(*v));
      }
      leave();
      close_array();
      return Value(std::move(elements));
    }
    case '{': {
      if (auto r = enter(); !r) return fail(std::move(r.error()));
      std::vector<Member> members;
      bool first = true;
      std::string key;
      while (true) {
        auto more = next_key(first, key);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (auto r = colon(); !r) return fail(std::move(r.error()));
        auto v = read_value();
        if (!v) return v;
        members.push_back(Member{std::move(key), std::move(*v)});
      }
      leave();
      close_object();
      return Value(Object::from_members(std::move(members)));
    }
    default:
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
        auto t = scan_number();
        if (!t) return fail(std::move(t.error()));
        const Number::Form form = t->is_float   ? Number::Form::Float
                                  : t->negative ? Number::Form::Negative
                                                : Number::Form::Unsigned;
        return Value(Number(std::string(text_.substr(t->begin, t->end - t->begin)), form));
      }
      return fail(error_next("expected value"));
  }
}

JsonResult<void> Reader::skip_value() {
  // Open containers, innermost last; kept on the heap so that depth costs no stack.
  std::string stack;
  while (true) {
    int c = peek();
    char frame = 0;
    switch (c) {
      case -1: return fail(error_next("EOF while parsing a value"));
      case 'n':
        ++pos_;
        if (auto r = literal("ull"); !r) return r;
        break;
      case 't':
        ++pos_;
        if (auto r = literal("rue"); !r) return r;
        break;
      case 'f':
        ++pos_;
        if (auto r = literal("alse"); !r) return r;
        break;
      case '"':
        ++pos_;
        if (auto r = scan_string(nullptr); !r) return r;
        break;
      case '[':
      case '{':
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
          if (auto t = scan_number(); !t) return fail(std::move(t.error()));
          break;
        }
        return fail(error_next("expected value"));
    }
    bool accept_comma = false;
    if (frame == 0) {
      if (stack.empty()) return {};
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
        if (stack.empty()) return {};
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return fail(error_next(frame == '[' ? "EOF while parsing a list"
                                            : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return fail(error_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    if (frame == '{') {
      c = peek();
      if (c == '"') {
        ++pos_;
        if (auto r = scan_string(nullptr); !r) return r;
      } else if (c < 0) {
        return fail(error_next("EOF while parsing an object"));
      } else {
        return fail(error_next("key must be a string"));
      }
      if (auto r = colon(); !r) return r;
    }
    stack.push_back(frame);
  }
}

JsonResult<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.expect_end(); !end) return fail(std::move(end.error()));
  return v;
}

}  // namespace ovix::base::json

/*
 * Turns a JSON value, or a caller's sequence of writer calls, into text appended to one string.
 * Each value first passes through before_value, which decides from depth_, first_ and after_key_
 * whether a comma or line break precedes it. Keys place their own separator and set after_key_, so
 * the value follows directly. Whole values are walked recursively through the same calls.
 */
#include "base/json/write.hpp"

#include <charconv>

#include "base/text/float.hpp"

namespace ovix::base::json {
namespace {

// 0: copy; 'u': \u00XX; else the letter after the backslash.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return c < 0x20 ? 'u' : 0;
  }
}

// Holds the result of escape_of for each of the 256 byte values, computed at compile time, so
// escaping costs one lookup per byte.
struct EscapeTable {
  char t[256];
  constexpr EscapeTable() : t{} {
    for (int i = 0; i < 256; ++i) t[i] = escape_of(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void append_string(std::string& out, std::string_view s, Escape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool controls = escape == Escape::Controls;
  out.push_back('"');
  // Bytes from start up to i need no escape and are not yet written; they are appended in one run
  // when an escape or the end is reached.
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char e = kEscape.t[c];
    std::size_t end = i + 1;
    if (e == 0 && controls) {
      if (c == 0x7f) {
        e = 'u';
      } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
        // U+0080 to U+009F, two bytes in UTF-8: the code point is the second byte.
        c = static_cast<unsigned char>(s[i + 1]);
        e = 'u';
        end = i + 2;
      }
    }
    if (e == 0) continue;
    out.append(s.data() + start, i - start);
    start = end;
    // The loop's ++i then lands on end, which skips the second byte of a two-byte control.
    i = end - 1;
    if (e == 'u') {
      // Two hex digits are enough, since c is at most 0x9f here.
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char b[2] = {'\\', e};
      out.append(b, 2);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  // The key has already placed the comma and indentation.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_.push_back(',');
    if (style_ == Style::Pretty) newline_indent();
  }
  first_ = false;
}

void Writer::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  first_ = false;
  append_string(out_, k, escape_);
  if (style_ == Style::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::plain_key(std::string_view k) {
  if (!first_) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent();
  first_ = false;
  out_.push_back('"');
  out_.append(k);
  if (style_ == Style::Pretty) {
    out_.append("\": ");
  } else {
    out_.append("\":");
  }
  after_key_ = true;
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  ++depth_;
  first_ = true;
}

void Writer::close(char c) {
  --depth_;
  // first_ is still true if nothing was written inside, which keeps an empty container as "{}".
  // depth_ drops beforehand so that the bracket lines up with the line that opened it.
  if (style_ == Style::Pretty && !first_) newline_indent();
  out_.push_back(c);
  // The closed container counts as an entry of its parent, so the next sibling gets a comma.
  first_ = false;
}

void Writer::signed_integer(std::int64_t i) {
  // The longest text, -9223372036854775808, has 20 characters, so the conversion always fits;
  // to_chars adds no terminator, hence the explicit length.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::unsigned_integer(std::uint64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::number(double d) {
  before_value();
  if (!text::append_shortest(out_, d)) out_.append("null");
}

void Writer::number(float f) {
  before_value();
  if (!text::append_shortest(out_, f)) out_.append("null");
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      break;
    case Kind::Bool:
      boolean(v.as_bool());
      break;
    case Kind::Number:
      raw(v.as_number().text());
      break;
    case Kind::String:
      string(v.as_string());
      break;
    case Kind::Array:
      begin_array();
      // Recursion goes as deep as the value is nested.
      for (const Value& e : v.as_array()) value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

void write(std::string& out, const Value& v, Style style, Escape escape) {
  Writer w(out, style, escape);
  w.value(v);
}

std::string to_compact(const Value& v, Escape escape) {
  std::string out;
  write(out, v, Style::Compact, escape);
  return out;
}

std::string to_pretty(const Value& v, Escape escape) {
  std::string out;
  write(out, v, Style::Pretty, escape);
  return out;
}

}  // namespace ovix::base::json

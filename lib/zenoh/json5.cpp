/*
 * Turns JSON5 text into a base::json::Value by recursive descent over a single cursor. The value
 * method looks at the first byte after blanks and comments and hands over to the object, array,
 * string or number reader; the two container readers call it again for their contents with the
 * depth raised by one. Failures return at once through the callers as text that already carries
 * its offset. The top call finally requires that nothing but blanks and comments follows the
 * value.
 */
#include "zenoh/json5.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace ovix::zenoh {
namespace {

namespace json = base::json;

// Bounds the recursion, and so the stack used, whatever the length of the input.
constexpr int kMaxDepth = 64;

// Good for one run, since the cursor is not reset. It holds a view of the text, which must outlive
// the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  Result<json::Value, std::string> run() {
    auto v = value(0);
    if (!v) return v;
    skip();
    if (p_ != t_.size()) return error("unexpected text after the value");
    return v;
  }

 private:
  // The offset is read from the cursor at the moment of the call, so a method that wants to name
  // an earlier place has to move the cursor back first.
  tl::unexpected<std::string> error(std::string_view what) const {
    return fail(fmt::format("{} at offset {}", what, p_));
  }

  bool at_end() const { return p_ >= t_.size(); }
  // The '\0' at the end lets callers compare the next byte without a bounds check: it equals no
  // bracket, comma or quote, so truncated text falls into their error branches.
  char peek() const { return at_end() ? '\0' : t_[p_]; }

  void skip() {
    while (!at_end()) {
      const char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
      } else if (t_.substr(p_, 2) == "//") {
        while (!at_end() && t_[p_] != '\n') ++p_;
      } else if (t_.substr(p_, 2) == "/*") {
        const auto end = t_.find("*/", p_ + 2);
        p_ = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  static bool ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  }
  static bool ident_char(char c) { return base::is_ascii_alnum(c) || c == '_' || c == '$'; }

  // `depth` is the number of arrays and objects already open around this value. Blanks before the
  // value are skipped here, those after it are left to the caller.
  Result<json::Value, std::string> value(int depth) {
    skip();
    if (at_end()) return error("unexpected end of text");
    const char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"' || c == '\'') {
      auto s = string();
      // The text from string() already ends in an offset; passing it through error() would append
      // a second one.
      if (!s) return fail(s.error());
      return json::Value(std::move(*s));
    }
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number();
    if (ident_start(c)) {
      const std::size_t start = p_;
      while (!at_end() && ident_char(t_[p_])) ++p_;
      const std::string_view word = t_.substr(start, p_ - start);
      if (word == "true") return json::Value(true);
      if (word == "false") return json::Value(false);
      if (word == "null") return json::Value(nullptr);
      // Back to the start of the word, so "tru" is reported at offset 0 and not at 3.
      p_ = start;
      return error("unexpected word");
    }
    return error("unexpected character");
  }

  Result<json::Value, std::string> object(int depth) {
    // Checked before the brace is consumed, so the offset names the brace that goes too deep. The
    // outermost container has depth 0, hence 64 levels pass.
    if (depth >= kMaxDepth) return error("too deeply nested");
    ++p_;
    std::vector<json::Member> members;
    while (true) {
      skip();
      // Looking for the brace at the top of the loop accepts both an empty object and a trailing
      // comma.
      if (peek() == '}') {
        ++p_;
        break;
      }
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        auto s = string();
        if (!s) return fail(s.error());
        key = std::move(*s);
      } else if (ident_start(peek())) {
        const std::size_t start = p_;
        while (!at_end() && ident_char(t_[p_])) ++p_;
        // Names are not passed through value(), so true or null without quotes is an ordinary
        // member name here.
        key.assign(t_.substr(start, p_ - start));
      } else {
        return error("expected a member name");
      }
      skip();
      if (peek() != ':') return error("expected ':'");
      ++p_;
      auto v = value(depth + 1);
      if (!v) return v;
      members.push_back({std::move(key), std::move(*v)});
      skip();
      if (peek() == ',') {
        ++p_;
      } else if (peek() == '}') {
        ++p_;
        break;
      } else {
        return error("expected ',' or '}'");
      }
    }
    return json::Value(json::Object::from_members(std::move(members)));
  }

  Result<json::Value, std::string> array(int depth) {
    if (depth >= kMaxDepth) return error("too deeply nested");
    ++p_;
    json::Array elements;
    while (true) {
      skip();
      if (peek() == ']') {
        ++p_;
        break;
      }
      auto v = value(depth + 1);
      if (!v) return v;
      elements.push_back(std::move(*v));
      skip();
      if (peek() == ',') {
        ++p_;
      } else if (peek() == ']') {
        ++p_;
        break;
      } else {
        return error("expected ',' or ']'");
      }
    }
    return json::Value(std::move(elements));
  }

  // The caller has already seen the opening quote, so the first byte is read unchecked. On success
  // the cursor stands behind the closing quote.
  Result<std::string, std::string> string() {
    const char quote = t_[p_++];
    std::string out;
    while (true) {
      if (at_end()) return error("unterminated string");
      const char c = t_[p_];
      if (c == quote) {
        ++p_;
        break;
      }
      if (c == '\n' || c == '\r') return error("line break in string");
      if (c != '\\') {
        out.push_back(c);
        ++p_;
        continue;
      }
      ++p_;
      if (at_end()) return error("unterminated string");
      const char e = t_[p_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case '0':
          out.push_back('\0');
          break;
        case '\\':
        case '"':
        case '\'':
        case '/':
          out.push_back(e);
          break;
        case 'u': {
          // The cursor is never beyond the end, so this unsigned subtraction cannot wrap.
          if (t_.size() - p_ < 4) return error("short \\u escape");
          char32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = base::ascii_hex_value(t_[p_ + i]);
            if (d < 0) return error("bad \\u escape");
            cp = cp * 16 + static_cast<char32_t>(d);
          }
          // Surrogates are not characters and have no valid UTF-8 form. The cursor still stands on
          // the first of the four digits, which is the offset reported.
          if (cp >= 0xd800 && cp <= 0xdfff) return error("lone surrogate in \\u escape");
          p_ += 4;
          base::append_utf8(out, cp);
          break;
        }
        default:
          return error("unknown escape");
      }
    }
    // Bytes outside escapes were copied one at a time without a look at their encoding, so the
    // finished string is checked as a whole.
    if (!base::is_valid_utf8(out)) return error("string is not valid UTF-8");
    return out;
  }

  // Hexadecimal is computed here; decimal text is only reshaped into JSON's spelling and left to
  // json::Number::parse to judge.
  Result<json::Value, std::string> number() {
    const std::size_t start = p_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') negative = t_[p_++] == '-';
    if (t_.substr(p_, 2) == "0x" || t_.substr(p_, 2) == "0X") {
      p_ += 2;
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (!at_end() && base::ascii_hex_value(t_[p_]) >= 0) {
        // If one of the top four bits is set, multiplying by 16 would push it out. Leading zeros
        // therefore do not count towards the limit of 16 digits.
        if (v >> 60) return error("hexadecimal number out of range");
        v = v * 16 + static_cast<std::uint64_t>(base::ascii_hex_value(t_[p_++]));
        ++digits;
      }
      if (digits == 0) return error("hexadecimal number without digits");
      if (!negative) return json::Value(json::Number::from(v));
      // A magnitude of exactly 2^63 is allowed, as it is the lowest std::int64_t.
      if (v > (std::uint64_t{1} << 63)) return error("hexadecimal number out of range");
      // Negating while still unsigned avoids signed overflow: for 0x10 the result is 2^64 - 16,
      // which converts to -16.
      return json::Value(json::Number::from(static_cast<std::int64_t>(0 - v)));
    }
    const std::size_t digits_start = p_;
    while (!at_end() &&
           std::string_view("0123456789.eE+-").find(t_[p_]) != std::string_view::npos) {
      ++p_;
    }
    std::string text = negative ? "-" : "";
    std::string_view body = t_.substr(digits_start, p_ - digits_start);
    // JSON5 allows ".5" and "5."; JSON wants the digits around the point.
    std::string fixed(body);
    if (!fixed.empty() && fixed.front() == '.') fixed.insert(0, "0");
    // Also covers a point directly before an exponent: "5.e3" becomes "5.0e3".
    if (const auto dot = fixed.find('.');
        dot != std::string::npos &&
        (dot + 1 == fixed.size() || fixed[dot + 1] < '0' || fixed[dot + 1] > '9')) {
      fixed.insert(dot + 1, "0");
    }
    text += fixed;
    auto n = json::Number::parse(text);
    if (!n) {
      p_ = start;
      return error("invalid number");
    }
    return json::Value(std::move(*n));
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

Result<base::json::Value, std::string> parse_json5(std::string_view text) {
  return Parser(text).run();
}

}  // namespace ovix::zenoh

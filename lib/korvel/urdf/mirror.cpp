/*
 * Mirrors a hand description across the plane y = 0 by editing its text rather than building an
 * XML tree. mirror_urdf_y runs mirror_pass twice, first for origin tags with rpy and then for
 * those without, and finally swaps the robot name. Each pass finds tags with match_origin, reads
 * their numbers through parse_vec3 and writes them back in a uniform layout, while text outside
 * the rewritten tags is copied unchanged. A number that does not read makes the whole call fail
 * with the first error.
 */
#include "korvel/urdf/mirror.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text/debug_text.hpp"
#include "korvel/urdf/generate.hpp"

namespace ovix::korvel {
namespace {

/// Length of the Unicode White_Space character at `at`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  // The cast matters where char is signed: bytes such as 0xc2 would otherwise be negative and
  // never equal the constants.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && at + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  // The checks below read three bytes, so shorter remainders leave here.
  if (at + 2 >= s.size()) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

/// Skips white space from `at`; the position after it.
std::size_t skip_white_space(std::string_view s, std::size_t at) {
  while (std::size_t n = white_space_at(s, at)) at += n;
  return at;
}

/// Matches `"([^"]+)"` at `at`: the capture and the position after the closing quote.
std::optional<std::pair<std::string_view, std::size_t>> quoted(std::string_view s, std::size_t at) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  const std::size_t close = s.find('"', at + 1);
  // An empty pair of quotes is no match, since the capture needs at least one character.
  if (close == std::string_view::npos || close == at + 1) return std::nullopt;
  return std::pair{s.substr(at + 1, close - at - 1), close + 1};
}

// The views point into the scanned text, which must outlive the match; end is the position just
// after "/>".
struct OriginMatch {
  std::size_t end = 0;
  std::string_view xyz;
  std::optional<std::string_view> rpy;
};

/// `<origin\s+xyz="([^"]+)"\s+rpy="([^"]+)"\s*/>` (with_rpy) or `<origin\s+xyz="([^"]+)"\s*/>`
/// anchored at `at`.
std::optional<OriginMatch> match_origin(std::string_view s, std::size_t at, bool with_rpy) {
  constexpr std::string_view kOpen = "<origin";
  if (s.substr(at, kOpen.size()) != kOpen) return std::nullopt;
  std::size_t i = at + kOpen.size();
  std::size_t j = skip_white_space(s, i);
  // j == i means no white space followed the previous part, which the pattern requires here and
  // before rpy, but not before "/>".
  if (j == i || s.substr(j, 4) != "xyz=") return std::nullopt;
  auto xyz = quoted(s, j + 4);
  if (!xyz) return std::nullopt;
  OriginMatch m;
  m.xyz = xyz->first;
  i = xyz->second;
  if (with_rpy) {
    j = skip_white_space(s, i);
    if (j == i || s.substr(j, 4) != "rpy=") return std::nullopt;
    auto rpy = quoted(s, j + 4);
    if (!rpy) return std::nullopt;
    m.rpy = rpy->first;
    i = rpy->second;
  }
  i = skip_white_space(s, i);
  // Without with_rpy, a tag that carries rpy stops matching here. The two passes thus handle
  // disjoint sets of tags, and the second does not negate y again in a tag the first has
  // rewritten.
  if (s.substr(i, 2) != "/>") return std::nullopt;
  m.end = i + 2;
  return m;
}

/// One pass over `text`: every origin match is replaced, or kept when its numbers do not
/// read; the first such failure is returned in `error`.
std::string mirror_pass(std::string_view text, bool with_rpy, std::optional<std::string>& error) {
  std::string out;
  out.reserve(text.size());
  // Everything before this position is already in out. A tag with unreadable numbers leaves it
  // alone, so the tag goes out with the next stretch of copied text.
  std::size_t copied = 0;
  std::size_t at = text.find("<origin");
  while (at != std::string_view::npos) {
    auto m = match_origin(text, at, with_rpy);
    if (!m) {
      at = text.find("<origin", at + 1);
      continue;
    }
    auto xyz = parse_vec3(m->xyz);
    std::optional<Result<Vec3, std::string>> rpy;
    if (m->rpy) rpy = parse_vec3(*m->rpy);
    // The outer optional says whether the tag has rpy, the inner result whether it parsed. When
    // both attributes fail, the xyz error is reported.
    if (!xyz || (rpy && !*rpy)) {
      if (!error) error = !xyz ? xyz.error() : rpy->error();
    } else {
      out.append(text.substr(copied, at - copied));
      // Subtracting from 0 and adding 0.0 keep negative zero out of the output: y = 0 gives 0
      // where a unary minus would give -0, and x = -0 becomes 0.
      const Vec3 p(xyz->x() + 0.0, (0 - xyz->y()) + 0.0, xyz->z() + 0.0);
      if (rpy) {
        const Vec3& r = **rpy;
        // Reflecting y reverses rotations about x and z but not about y, so (0.1, 0.2, 0.3)
        // becomes (-0.1, 0.2, -0.3).
        const Vec3 a((0 - r.x()) + 0.0, r.y() + 0.0, (0 - r.z()) + 0.0);
        out += "<origin xyz=\"" + format_vec3(p) + "\" rpy=\"" + format_vec3(a) + "\" />";
      } else {
        out += "<origin xyz=\"" + format_vec3(p) + "\" />";
      }
      copied = m->end;
    }
    at = text.find("<origin", m->end);
  }
  out.append(text.substr(copied));
  return out;
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

/// A decimal float text: sign, digits with optional fraction and exponent, or inf,
/// infinity, nan in any letter case.
std::optional<double> parse_float(std::string_view piece) {
  std::string_view body = piece;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto lower_equals = [&body](std::string_view word) {
    if (body.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Setting bit 0x20 folds ASCII capitals to lower case; for the letters compared here no
      // other byte can match.
      if ((body[i] | 0x20) != word[i]) return false;
    }
    return true;
  };
  if (lower_equals("inf") || lower_equals("infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower_equals("nan")) return negative ? -std::nan("") : std::nan("");
  std::size_t i = 0, digits = 0;
  auto is_digit = [&body](std::size_t k) {
    return k < body.size() && body[k] >= '0' && body[k] <= '9';
  };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  // Trailing characters reject the whole piece, as in "1.5x".
  if (i != body.size()) return std::nullopt;
  std::string plain(body);
  if (!plain.empty() && plain[0] == '.') plain.insert(0, "0");
  double v = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v unchanged, so the
  // result is chosen here: 1e400 gives infinity, 1e-400 gives zero.
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero.
    v = plain.find_first_of("eE") != std::string::npos &&
                plain[plain.find_first_of("eE") + 1] == '-'
            ? 0.0
            : HUGE_VAL;
  } else if (ec != std::errc() || end != plain.data() + plain.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

Result<Vec3, std::string> parse_vec3(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    i = skip_white_space(text, i);
    // Trailing white space ends the loop here instead of adding an empty piece.
    if (i >= text.size()) break;
    // Stepping by single bytes works in UTF-8, because the lead bytes white_space_at looks for
    // never occur as continuation bytes.
    std::size_t j = i;
    while (j < text.size() && white_space_at(text, j) == 0) ++j;
    pieces.push_back(text.substr(i, j - i));
    i = j;
  }
  // The count is checked before any number is read, so "a b" reports two components, not a bad
  // float.
  if (pieces.size() != 3) {
    return fail("expected 3 components, got " + std::to_string(pieces.size()) + ": " +
                base::debug_quoted(text));
  }
  Vec3 out;
  for (int k = 0; k < 3; ++k) {
    auto v = parse_float(pieces[static_cast<std::size_t>(k)]);
    if (!v) {
      return fail("parse " + base::debug_quoted(pieces[static_cast<std::size_t>(k)]) +
                  ": invalid float literal");
    }
    out[k] = *v;
  }
  return out;
}

Result<std::string, std::string> mirror_urdf_y(std::string_view text) {
  std::optional<std::string> error;
  std::string pass1 = mirror_pass(text, true, error);
  if (error) return fail(*error);
  std::string out = mirror_pass(pass1, false, error);
  if (error) return fail(*error);
  // The temporary name keeps the swap from undoing itself: renaming right to left directly would
  // let the next step turn it back. A text naming only left_hand is changed by the second step
  // alone.
  replace_first(out, "<robot name=\"right_hand\">", "<robot name=\"__OVIX_MIRROR_TMP__\">");
  replace_first(out, "<robot name=\"left_hand\">", "<robot name=\"right_hand\">");
  replace_first(out, "<robot name=\"__OVIX_MIRROR_TMP__\">", "<robot name=\"left_hand\">");
  return out;
}

}  // namespace ovix::korvel

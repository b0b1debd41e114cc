/*
 * Reads semantic version texts into `SemVer` values and orders them. `parse_semver` cuts the build
 * metadata and then the pre-release off the end before it reads the three numbers;
 * `compare_semver` goes through the parts in order of weight and stops at the first difference.
 * The functions on texts combine the two, some through the strict parser and some through the one
 * that drops leading "v"s, while `same_version` compares texts without parsing. Nothing here keeps
 * state between calls.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

namespace ovix::base {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// "0" passes but "01" does not; a number above the 64-bit range makes `from_chars` report an error
// and yields none rather than a wrapped value.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// An empty identifier fails the character check, which refuses an empty list, a trailing dot and
// "rc..1" alike.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (!identifier_chars(id)) return std::nullopt;
    // Only a wholly numeric pre-release identifier is held to this: "01" fails, while "0a" passes,
    // as does "01" in build metadata.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers by value (then by length, so that "01" and "1" stay apart), numeric
// before others, others byte by byte; a list that is a prefix of the other first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const std::string& p = a[i];
    const std::string& q = b[i];
    const bool pn = all_digits(p);
    const bool qn = all_digits(q);
    if (pn != qn) return pn ? std::strong_ordering::less : std::strong_ordering::greater;
    if (pn) {
      // An identifier of zeros only has no other digit to find; `min` turns that `npos` into the
      // size, so `substr` gives an empty text instead of throwing.
      const auto ps = p.substr(std::min(p.find_first_not_of('0'), p.size()));
      const auto qs = q.substr(std::min(q.find_first_not_of('0'), q.size()));
      // Without leading zeros the longer number is the larger, and equal lengths compare digit by
      // digit: "9" is below "10". No conversion means no overflow, however long the identifier.
      if (ps.size() != qs.size()) return ps.size() <=> qs.size();
      if (const auto c = ps.compare(qs); c != 0) return c <=> 0;
      if (p.size() != q.size()) return p.size() <=> q.size();
      continue;
    }
    if (const auto c = p.compare(q); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The "+" is cut first because build metadata may itself hold a "-": in "1.0.0+a-b" the dash
  // must not start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first dash ends the numbers; later ones belong to identifiers, as in "1.2.3-rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    const auto dot = text.find('.');
    if ((k < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[k] = *n;
    if (k < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::optional<SemVer> parse_version_loose(std::string_view text) {
  return parse_semver(strip_v(text));
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (const auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Here an empty list ranks lowest, unlike the pre-release: "1.0.0" is below "1.0.0+1" but above
  // "1.0.0-rc.1".
  return compare_identifiers(a.build, b.build);
}

std::optional<std::strong_ordering> compare_version_strings(std::string_view a,
                                                            std::string_view b) {
  const auto x = parse_version_loose(a);
  const auto y = parse_version_loose(b);
  if (!x || !y) return std::nullopt;
  return compare_semver(*x, *y);
}

// False does not mean that `b` is less or equal: a text such as "v1.0.0" does not parse here and
// gives false either way round.
bool version_less(std::string_view a, std::string_view b) {
  const auto x = parse_semver(a);
  const auto y = parse_semver(b);
  return x && y && compare_semver(*x, *y) < 0;
}

bool version_parses(std::string_view a) { return parse_semver(a).has_value(); }

bool same_version(std::string_view a, std::string_view b) {
  // Versions compare equal exactly when their texts are (no leading zeros in numbers, build
  // identifiers apart by length), and texts that are no version compare byte for byte: both
  // cases meet in one comparison.
  return strip_v(a) == strip_v(b);
}

bool newest_version_first(std::string_view a, std::string_view b) {
  const auto x = parse_version_loose(a);
  const auto y = parse_version_loose(b);
  // Testing `a` first makes two non-versions false in both directions, so they tie and a stable
  // sort leaves them in place.
  if (!x) return false;
  if (!y) return true;
  return compare_semver(*y, *x) < 0;
}

}  // namespace ovix::base

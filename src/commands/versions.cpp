/*
 * Orders three-number versions by semantic-version precedence and appends an optional detail to a
 * version for display. The validity check and the comparison go through one parser, so they agree
 * on what counts as a version. Text that does not parse is not less in either direction, which
 * looks the same as equality unless the validity check is asked as well.
 */
#include "commands/versions.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "commands/decimal_text.hpp"

namespace ovix::cli {
namespace {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<SemVer> parse_semver(std::string_view text) {
  // Cut before the search for '-', so a dash in the build metadata starts no pre-release:
  // "1.0.0+a-b" keeps `pre` empty.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  std::string_view core = text;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    while (true) {
      const auto dot = pre.find('.');
      v.pre.emplace_back(pre.substr(0, dot));
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    const auto dot = core.find('.');
    const std::string_view piece = core.substr(0, dot);
    const auto n = parse_decimal(piece, false);
    if (!n) return std::nullopt;
    *parts[k] = *n;
    if (k < 2) {
      if (dot == std::string_view::npos) return std::nullopt;
      core.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::optional<std::string> format_version_with_detail(const std::optional<std::string>& version,
                                                      const std::optional<std::string>& detail) {
  if (!version) return std::nullopt;
  if (detail && !detail->empty()) return fmt::format("{} ({})", *version, *detail);
  return *version;
}

bool version_parses(std::string_view a) { return parse_semver(a).has_value(); }

bool version_less(std::string_view a, std::string_view b) {
  const auto x = parse_semver(a);
  const auto y = parse_semver(b);
  if (!x || !y) return false;
  if (x->major != y->major) return x->major < y->major;
  if (x->minor != y->minor) return x->minor < y->minor;
  if (x->patch != y->patch) return x->patch < y->patch;
  // With equal numbers, the side that has a pre-release is lower.
  if (x->pre.empty() != y->pre.empty()) return !x->pre.empty();
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const std::string& p = x->pre[i];
    const std::string& q = y->pre[i];
    if (p == q) continue;
    const bool pn = numeric(p);
    const bool qn = numeric(q);
    // The digits are compared as text by length first, so a long identifier cannot overflow: "2"
    // precedes "11" because it is shorter.
    if (pn && qn) return p.size() != q.size() ? p.size() < q.size() : p < q;
    // A numeric identifier sorts before one with other characters.
    if (pn != qn) return pn;
    return p < q;
  }
  return x->pre.size() < y->pre.size();
}

}  // namespace ovix::cli

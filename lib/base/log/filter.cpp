/*
 * Turns directive text into a list ordered from longest path to shortest, and answers level
 * queries by walking that list. Parsing only collects directives and reports errors; the
 * constructor then drops duplicate paths, sorts and finds the highest level. Queries depend on all
 * three steps, so each filter with directives has to pass through that constructor.
 */
#include "base/log/filter.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ovix::base::log {
namespace {

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The remainder must start with "::", so `a::b` covers `a::b::c` but not `a::bc`, where "c" is
// left over.
bool covers(std::string_view path, std::string_view target) noexcept {
  if (path.empty()) return true;
  if (!target.starts_with(path)) return false;
  return target.size() == path.size() || target.substr(path.size()).starts_with("::");
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) {
  // Later directives for the same path replace earlier ones.
  for (auto& directive : directives) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != directives_.end()) {
      same->level = directive.level;
    } else {
      directives_.push_back(std::move(directive));
    }
  }
  // Different paths that cover one target are all prefixes of it and so differ in length: longest
  // first makes the first match the most specific. The empty path sorts last, as the fallback.
  std::stable_sort(
      directives_.begin(), directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& directive : directives_) {
    if (directive.level > max_level_) max_level_ = directive.level;
  }
}

Result<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // For "info," the second pass starts at 5, the size: it finds an empty piece, moves `start` to 6
  // and ends the loop.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;

    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // A level name wins over a module path here, so a module called `info` needs the form
      // "info=trace".
      if (auto level = parse_level(piece)) {
        directives.push_back({std::string(), *level});
      } else {
        directives.push_back({std::string(piece), Level::Trace});
      }
      continue;
    }
    if (piece.find('=', equals + 1) != std::string_view::npos) {
      return fail(fmt::format("invalid log directive '{}': more than one '='", piece));
    }
    const std::string_view path = trim(piece.substr(0, equals));
    const std::string_view level_text = trim(piece.substr(equals + 1));
    if (path.empty()) {
      return fail(fmt::format("invalid log directive '{}': empty module path", piece));
    }
    const auto level = parse_level(level_text);
    if (!level) {
      return fail(fmt::format("invalid log directive '{}': unknown level '{}'", piece, level_text));
    }
    directives.push_back({std::string(path), *level});
  }
  if (directives.empty()) return fail(std::string("no log directives"));
  return Filter(std::move(directives));
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // `Off` is 0 and would satisfy the comparison below for every directive, so it is refused first.
  if (level == Level::Off || level > max_level_) return false;
  for (const auto& directive : directives_) {
    // The first match decides even when it refuses: under "warn,a=off" an error for `a::b` never
    // reaches `warn`.
    if (covers(directive.target, target)) return level <= directive.level;
  }
  return false;
}

}  // namespace ovix::base::log

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log/level.hpp"
#include "base/result.hpp"

namespace ovix::base::log {

/// Environment variable holding the filter directives of the process's logger.
inline constexpr const char* kFilterEnv = "OVIX_LOG_FILTER";

/// One filter rule: records whose target is `target` or lies below it (`target` followed by
/// "::") pass up to `level`. An empty target applies to every target.
struct Directive {
  std::string target;
  Level level;

  friend bool operator==(const Directive&, const Directive&) = default;
};

/// A level filter over targets, built from directives.
///
/// Text form: directives separated by commas, each a level name ("info", applies to every
/// target), a module path and a level ("ovix_sdk::device=debug"), or a module path alone
/// ("ovix_client", meaning trace). Blanks around directives, paths and levels are ignored and
/// empty directives are skipped. The most specific directive (longest matching module path)
/// decides; of two directives for the same path the later wins; a target no directive covers
/// is off.
class Filter {
 public:
  /// A filter that passes nothing.
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  /// Reads the text form. Fails, naming the offending directive, on an unknown level name, an
  /// empty module path, more than one '=' in a directive, or when no directive is given.
  static Result<Filter, std::string> parse(std::string_view text);

  /// Whether a record of `level` for `target` passes. Allocation-free.
  bool enabled(Level level, std::string_view target) const noexcept;

  /// The most verbose level of any directive (`off` without directives).
  Level max_level() const noexcept { return max_level_; }

  /// The directives, most specific first.
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
  Level max_level_ = Level::Off;
};

}  // namespace ovix::base::log

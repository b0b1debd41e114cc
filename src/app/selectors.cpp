#include "app/selectors.hpp"

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace ovix::cli {

std::vector<unsigned> given_selectors(const GlobalArgs& global) {
  std::vector<unsigned> out;
  if (!global.sn.empty()) out.push_back(0);
  if (global.handedness) out.push_back(1);
  if (global.device_type) out.push_back(2);
  if (global.address) out.push_back(3);
  if (global.timeout) out.push_back(4);
  return out;
}

std::optional<CliError> check_accepted_root_options(std::uint8_t selectors,
                                                    const std::vector<unsigned>& given) {
  for (const unsigned code : given) {
    if ((selectors & (1u << code)) == 0) {
      return CliError::make(CliErrorCode::OptionNotAccepted,
                            fmt::format("this command does not accept {}", kSelectorOptions[code]));
    }
  }
  return std::nullopt;
}

namespace {

/// How often `option` occurs in `argv` (after the program name) as its own word or as
/// "option=value". Everything after a lone "--" is a positional, not an option.
unsigned count_option(const std::vector<std::string>& argv, std::string_view option) {
  unsigned n = 0;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    if (a == option) {
      ++n;
      ++i;  // its value
    } else if (a.size() > option.size() && a.starts_with(option) && a[option.size()] == '=') {
      ++n;
    }
  }
  return n;
}

}  // namespace

std::optional<CliError> check_selector_repeats(const std::vector<std::string>& argv,
                                               const TargetPolicy& policy) {
  if (policy.kind != TargetPolicy::Kind::AtMost && count_option(argv, "--sn") > 1) {
    return CliError::make(CliErrorCode::ConflictingOptions,
                          "--sn can only be given once for this command");
  }
  for (const std::string_view option : {"--address", "--type", "--handedness", "--timeout"}) {
    if (count_option(argv, option) > 1) {
      return CliError::make(CliErrorCode::ConflictingOptions,
                            fmt::format("{} can only be given once", option));
    }
  }
  return std::nullopt;
}

CliError invalid_timeout_error(const std::string& text, const std::string& reason) {
  return CliError::make(CliErrorCode::InvalidValue,
                        fmt::format("invalid value '{}' for --timeout: {}", text, reason));
}

Result<std::chrono::nanoseconds, CliError> parse_timeout_seconds(
    const std::string& text, std::optional<std::pair<double, double>> bounds) {
  // The standard decimal syntax only: no blanks, no hexadecimal, no unit.
  bool syntax_ok = !text.empty();
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == 'x' || c == 'X' || c == 'p' || c == 'P') {
      syntax_ok = false;
    }
  }
  char* end = nullptr;
  const double v = syntax_ok ? std::strtod(text.c_str(), &end) : 0.0;
  if (!syntax_ok || end != text.c_str() + text.size()) {
    return fail(invalid_timeout_error(text, "expected a number of seconds"));
  }
  if (!std::isfinite(v) || !(v > 0.0)) {
    return fail(invalid_timeout_error(text, "expected a finite number greater than 0"));
  }
  constexpr double kMax = 86400.0;
  if (v > kMax) {
    return fail(invalid_timeout_error(text, fmt::format("must not exceed {} seconds", kMax)));
  }
  if (bounds && (v < bounds->first || v > bounds->second)) {
    return fail(invalid_timeout_error(
        text, fmt::format("expected a value between {} and {}", bounds->first, bounds->second)));
  }
  const double whole = std::floor(v);
  const double frac_ns = (v - whole) * 1e9;
  // Nearest nanosecond, exact halves to the even neighbour (the default rounding mode).
  std::fesetround(FE_TONEAREST);
  auto ns = static_cast<std::int64_t>(std::nearbyint(frac_ns));
  auto secs = static_cast<std::int64_t>(whole);
  if (ns >= 1'000'000'000) {
    secs += 1;
    ns -= 1'000'000'000;
  }
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(ns);
}

Result<TargetSelection, CliError> resolve_root_selection(const GlobalArgs& global,
                                                         const CommandSpec& spec) {
  if (spec.accepts(selector::kRequiresSn) && global.sn.empty()) {
    return fail(CliError::make(CliErrorCode::MissingArgument, "this command requires --sn"));
  }
  if (spec.accepts(selector::kRequiresSnOrAddress) && global.sn.empty() && !global.address) {
    return fail(CliError::make(CliErrorCode::MissingArgument,
                               "this command requires an explicit target: pass --sn or --address"));
  }
  if (spec.target_policy.kind == TargetPolicy::Kind::AtMost &&
      global.sn.size() > spec.target_policy.count) {
    return fail(CliError::make(
        CliErrorCode::ConflictingOptions,
        fmt::format("--sn can be given at most {} times", spec.target_policy.count)));
  }
  TargetSelection selection{global.sn, global.handedness, global.device_type, global.address,
                            spec.default_timeout};
  if (spec.accepts(selector::kTimeout) && global.timeout) {
    auto t = parse_timeout_seconds(*global.timeout, spec.timeout_bounds);
    if (!t) return fail(std::move(t.error()));
    selection.timeout = *t;
  }
  return selection;
}

}  // namespace ovix::cli

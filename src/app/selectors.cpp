/*
 * Turns the root selector options into a checked TargetSelection for one command. The early checks
 * work on which options were given and how often, comparing them with the command's selector mask
 * and target policy. resolve_root_selection then validates the values through the helpers above
 * it, fills in the timeout and enforces required targets, returning the first error it meets.
 * target_kind_of_run reduces the resulting selection to one word.
 */
#include "app/selectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "base/text/ascii.hpp"
#include "commands/common/arguments.hpp"
#include "commands/common/ip_address.hpp"
#include "output/value_format.hpp"

namespace ovix::cli {

// Each code serves both as a bit position in a command's selector mask and as an index into
// kSelectorOptions, so the numbers here must stay in step with both. Codes are pushed in ascending
// order, which decides the option named first in an error.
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
    // A mask of 0b00001 accepts code 0 only: for code 3 the test is 1 & 8, which is 0, so that
    // option is refused.
    if ((selectors & (1u << code)) == 0) {
      return CliError::make(CliErrorCode::OptionNotAccepted,
                            fmt::format("this command does not accept {}", kSelectorOptions[code]));
    }
  }
  return std::nullopt;
}

namespace {

/// How often `option` occurs in `argv` after the program name (`count_option_uses`).
std::size_t count_option(const std::vector<std::string>& argv, std::string_view option) {
  // Taking subspan(1) of an empty span is undefined, hence the early return.
  if (argv.empty()) return 0;
  return count_option_uses(std::span(argv).subspan(1), option);
}

}  // namespace

// Counts occurrences in the raw arguments, because the single-valued options are held as
// optionals, where a repeat does not show. A repeated --sn passes here only under an AtMost
// policy; its upper limit is applied later by serial_selection.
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

// Checks run from syntax to range: the text must be consumed whole, then be finite and positive,
// then at most 86400, then within the command's own bounds. Both upper limits and the lower bound
// are inclusive.
Result<std::chrono::nanoseconds, CliError> parse_timeout_seconds(
    const std::string& text, std::optional<std::pair<double, double>> bounds) {
  // The standard decimal syntax only: no blanks, no hexadecimal, no unit.
  bool syntax_ok = !text.empty();
  for (const char c : text) {
    // strtod itself skips leading blanks and reads hexadecimal floats, so these characters are
    // refused beforehand. An exponent such as 1e3 still passes and means 1000 seconds.
    if (c == ' ' || c == '\t' || c == '\n' || c == 'x' || c == 'X' || c == 'p' || c == 'P') {
      syntax_ok = false;
    }
  }
  char* end = nullptr;
  const double v = syntax_ok ? std::strtod(text.c_str(), &end) : 0.0;
  // strtod stops at the first character it cannot use, so "5s" leaves end before the final s and
  // is rejected.
  if (!syntax_ok || end != text.c_str() + text.size()) {
    return fail(invalid_timeout_error(text, "expected a number of seconds"));
  }
  // strtod also accepts "inf" and "nan" and returns infinity on overflow, so those reach this test
  // and are refused here.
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
  // The whole seconds and the fraction are converted separately: 2.5 gives 2 seconds and 0.5 * 1e9
  // = 500000000 nanoseconds.
  const double whole = std::floor(v);
  const double frac_ns = (v - whole) * 1e9;
  // Nearest nanosecond, exact halves to the even neighbour (the default rounding mode).
  std::fesetround(FE_TONEAREST);
  auto ns = static_cast<std::int64_t>(std::nearbyint(frac_ns));
  auto secs = static_cast<std::int64_t>(whole);
  // Rounding can fill up a second: 1.9999999999 has a fraction of about 999999999.9 ns, which
  // rounds to 1000000000 and is carried, giving 2 seconds and 0 ns.
  if (ns >= 1'000'000'000) {
    secs += 1;
    ns -= 1'000'000'000;
  }
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(ns);
}

namespace {

// Text made only of whitespace yields an empty string, which serial_selection relies on to refuse
// a blank --sn.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string joined_kind_names(const std::vector<DeviceKind>& kinds) {
  std::string out;
  for (const DeviceKind& k : kinds) {
    if (!out.empty()) out += ", ";
    out += device_kind_name(k);
  }
  return out;
}

CliError invalid_value(std::string message) {
  return CliError::make(CliErrorCode::InvalidValue, std::move(message));
}

Result<std::string, CliError> canonical_address(const std::string& text) {
  // Tested before the general scheme check so that the user is pointed to --sn instead of getting
  // the generic format message.
  if (text.starts_with("zenoh://")) {
    return fail(invalid_value(fmt::format(
        "invalid value '{}' for --address: use --sn for synthetic zenoh://<SN> addresses; use "
        "<IP:PORT> or udp://<IP:PORT> for network endpoints",
        text)));
  }
  std::string_view rest = text;
  if (rest.starts_with("udp://")) rest.remove_prefix(6);
  if (rest.find("://") != std::string_view::npos) {
    return fail(invalid_value(fmt::format(
        "invalid value '{}' for --address: expected <IP:PORT> or udp://<IP:PORT>", text)));
  }
  const std::optional<DeviceAddress> parsed = parse_device_address(rest);
  if (!parsed) {
    return fail(invalid_value(fmt::format(
        "invalid value '{}' for --address: expected IPv4 <IP:PORT> or udp://<IP:PORT>", text)));
  }
  const auto& a = parsed->address;
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], parsed->port);
}

// The `--sn` values, trimmed: none empty, none twice, no more than the command targets.
Result<std::vector<std::string>, CliError> serial_selection(const std::vector<std::string>& given,
                                                            const CommandSpec& spec) {
  std::vector<std::string> serials;
  for (const std::string& text : given) {
    std::string sn = trimmed(text);
    if (sn.empty()) return fail(invalid_value("--sn cannot be empty"));
    serials.push_back(std::move(sn));
  }
  const bool at_most = spec.target_policy.kind == TargetPolicy::Kind::AtMost;
  // Every policy other than AtMost permits a single serial. With AtMost and a count of 2, a third
  // --sn is refused.
  const std::uint64_t limit = at_most ? spec.target_policy.count : 1;
  if (serials.size() > limit) {
    if (at_most)
      return fail(invalid_value(fmt::format("--sn can be given at most {} times", limit)));
    return fail(CliError::make(CliErrorCode::ConflictingOptions,
                               "--sn can only be given once for this command"));
  }
  // Compares the trimmed texts exactly, including letter case, so " A1" and "A1" count as
  // duplicates. The size check above comes first and bounds this pairwise loop by the limit.
  for (std::size_t i = 0; i < serials.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (serials[k] == serials[i]) {
        return fail(invalid_value(fmt::format("--sn '{}' is given more than once", serials[i])));
      }
    }
  }
  return serials;
}

// The device kind `--type` names, among those the command applies to.
Result<DeviceKind, CliError> device_type_selection(const std::string& given,
                                                   const CommandSpec& spec) {
  const std::string name = base::ascii_lower(given);
  std::optional<DeviceKind> kind;
  // Legacy rows are skipped, so their names are not accepted through this table. The input was
  // lowercased, so a row matches only if its name is in lower case.
  for (const DeviceKindInfo& row : kDeviceKinds) {
    if (!row.legacy && row.name == name) kind = DeviceKind{1, row.type_code};
  }
  // The simulated hand has no table row but is one of the kinds offered below.
  if (name == device_kind_name(kSimulatedHand)) kind = kSimulatedHand;
  if (!kind) {
    return fail(invalid_value(
        fmt::format("invalid value '{}' for --type: expected {}", given,
                    joined_kind_names(applies_to_kinds({AppliesTo::Kind::All, {}})))));
  }
  // A known kind that this command does not apply to gets NotApplicable and the command's own
  // list, whereas an unknown name got InvalidValue and the full list above.
  const std::vector<DeviceKind> allowed = applies_to_kinds(spec.applies_to);
  if (std::find(allowed.begin(), allowed.end(), *kind) == allowed.end()) {
    return fail(
        CliError::make(CliErrorCode::NotApplicable,
                       fmt::format("{} is not a device type this command applies to; expected {}",
                                   given, joined_kind_names(allowed))));
  }
  return *kind;
}

}  // namespace

Result<TargetSelection, CliError> resolve_root_selection(const GlobalArgs& global,
                                                         const CommandSpec& spec) {
  TargetSelection selection;
  // Handedness and type count as one way of selecting, so they may be combined. Together they add
  // 1 to the sum below, while --address with --type adds up to 2 and is refused.
  const bool by_filter = global.handedness.has_value() || global.device_type.has_value();
  if (static_cast<int>(!global.sn.empty()) + static_cast<int>(global.address.has_value()) +
          static_cast<int>(by_filter) >
      1) {
    return fail(CliError::make(CliErrorCode::ConflictingOptions,
                               "--sn, --address, and --handedness/--type cannot be used together"));
  }

  // An empty --sn list is valid here and yields no serials; whether a target is mandatory is
  // decided further down.
  auto serials = serial_selection(global.sn, spec);
  if (!serials) return fail(std::move(serials.error()));
  selection.sn = std::move(*serials);

  if (global.address) {
    auto address = canonical_address(*global.address);
    if (!address) return fail(std::move(address.error()));
    selection.address = std::move(*address);
  }

  std::optional<HandSide> short_side;  // a one-letter side, warned about once the checks pass
  if (global.handedness) {
    const std::string side = base::ascii_lower(*global.handedness);
    if (side == "left" || side == "l") {
      selection.handedness = HandSide::Left;
    } else if (side == "right" || side == "r") {
      selection.handedness = HandSide::Right;
    } else {
      return fail(invalid_value(fmt::format(
          "invalid value '{}' for --handedness: expected left or right", *global.handedness)));
    }
    // Only "l" and "r" can have length 1 at this point, since other text has already returned an
    // error.
    if (side.size() == 1) short_side = selection.handedness;
  }

  if (global.device_type) {
    auto kind = device_type_selection(*global.device_type, spec);
    if (!kind) return fail(std::move(kind.error()));
    selection.device_type = *kind;
  }

  // For a command that does not accept a timeout, the text is neither parsed nor reported here;
  // check_accepted_root_options is what refuses it.
  if (spec.accepts(selector::kTimeout)) {
    selection.timeout = spec.default_timeout;
    if (global.timeout) {
      auto t = parse_timeout_seconds(*global.timeout, spec.timeout_bounds);
      if (!t) return fail(std::move(t.error()));
      selection.timeout = *t;
      // Lets later code tell an explicit value from the default, even when the two are equal.
      selection.timeout_given = true;
    }
  }

  // Comes after the value checks, so a malformed option is reported before a missing target.
  if (spec.accepts(selector::kRequiresSn) && selection.sn.empty()) {
    return fail(CliError::make(CliErrorCode::MissingArgument, "this command requires --sn"));
  }
  if (spec.accepts(selector::kRequiresSnOrAddress) && selection.sn.empty() && !selection.address) {
    return fail(CliError::make(CliErrorCode::MissingArgument,
                               "this command requires an explicit target: pass --sn or --address"));
  }

  // Placed after the last failing return, so a rejected command line prints its error without this
  // deprecation warning.
  if (short_side) {
    const bool left = *short_side == HandSide::Left;
    warn_deprecated_argument(left ? "--handedness l" : "--handedness r",
                             left ? "--handedness left" : "--handedness right");
  }
  return selection;
}

// The order of the tests sets the precedence: with both --handedness and --type given, the result
// is "handedness". A null spec is handled first, before its policy is read.
std::string_view target_kind_of_run(const TargetSelection& target, const CommandSpec* spec,
                                    std::string_view command) {
  if (spec == nullptr || spec->target_policy.kind == TargetPolicy::Kind::NoDevice) return "none";
  if (target.address) return "address";
  if (!target.sn.empty()) return "sn";
  if (target.handedness) return "handedness";
  if (target.device_type) return "type";
  // Reached when no selector was given: the "device" and "logs" commands report "none", others
  // "auto".
  return command == "device" || command == "logs" ? "none" : "auto";
}

}  // namespace ovix::cli

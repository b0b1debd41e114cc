#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "commands/cli_model.hpp"
#include "commands/command_spec.hpp"
#include "commands/run_context.hpp"
#include "output/cli_error.hpp"

namespace ovix::cli {

/// The root selectors by code, in the order they are checked.
inline constexpr const char* kSelectorOptions[5] = {"--sn", "--handedness", "--type", "--address",
                                                    "--timeout"};

/// The codes (0 to 4) of the selectors given, in code order.
std::vector<unsigned> given_selectors(const GlobalArgs& global);

/// Nothing when every given selector is accepted by `selectors`; otherwise `option_not_accepted`
/// "this command does not accept {}" naming the first one that is not.
std::optional<CliError> check_accepted_root_options(std::uint8_t selectors,
                                                    const std::vector<unsigned>& given);

/// Repeats in the raw arguments: `--sn` given twice (separate word or "=" form) fails with
/// "--sn can only be given once for this command"; then the first of --address, --type,
/// --handedness, --timeout given twice with "{} can only be given once" (`conflicting_options`).
/// A command whose policy allows several serial numbers skips the --sn rule.
std::optional<CliError> check_selector_repeats(const std::vector<std::string>& argv,
                                               const TargetPolicy& policy);

/// `invalid_value` "invalid value '{text}' for --timeout: {reason}".
CliError invalid_timeout_error(const std::string& text, const std::string& reason);

/// The --timeout text as seconds (decimal, exponent allowed, > 0, finite, <= 86400, within
/// `bounds` when given), rounded to the nearest nanosecond (ties to even).
Result<std::chrono::nanoseconds, CliError> parse_timeout_seconds(
    const std::string& text, std::optional<std::pair<double, double>> bounds);

using TargetSelection = RunTarget;

/// The record-level requirements and the --timeout value: "this command requires --sn",
/// "this command requires an explicit target: pass --sn or --address" (`missing_argument`),
/// more serial numbers than an `AtMost` policy allows, and the time-out parse. The device
/// commands check device kinds and addresses themselves when they resolve the target.
Result<TargetSelection, CliError> resolve_root_selection(const GlobalArgs& global,
                                                         const CommandSpec& spec);

}  // namespace ovix::cli

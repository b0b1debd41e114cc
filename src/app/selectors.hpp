#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "commands/common/cli_model.hpp"
#include "commands/common/command_spec.hpp"
#include "commands/common/run_context.hpp"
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

/// The run's target selection from the root selectors, checked in this order: at most one of
/// the groups --sn, --address and --handedness/--type; --sn values trimmed, not empty, within
/// the command's limit and distinct; --address as IPv4 "IP:PORT" or "udp://IP:PORT"
/// (canonical "IP:PORT"); --handedness left/l or right/r in any case; --type a selectable kind
/// the command applies to; --timeout (for commands that take it; else the record's default);
/// then the record's requirements of --sn or an explicit target. A one-letter hand side is
/// accepted with a removal warning on standard error.
Result<TargetSelection, CliError> resolve_root_selection(const GlobalArgs& global,
                                                         const CommandSpec& spec);

/// The target kind a run's command event reports: "none" for a command without device target
/// (`spec` null or without devices), else "address", "sn", "handedness" (with or without a
/// type), "type", or with no selector "none" for `device` and `logs` and "auto" otherwise.
/// `command` is the top-level command word.
std::string_view target_kind_of_run(const TargetSelection& target, const CommandSpec* spec,
                                    std::string_view command);

}  // namespace ovix::cli

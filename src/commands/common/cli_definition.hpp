#pragma once

#include "args/command.hpp"

namespace ovix::cli {

/// The whole command line of `ovix`: root options, the five global device selectors, every
/// command with its arguments and help texts, the help annotation of the command table, and the
/// help flag on every command. Built afresh on each call (parse, usage errors, completions).
args::Command cli_command();

/// The root command's description shown at the top of `ovix --help`.
std::string root_description();

/// The text below the root help that tells AI agents how to learn the tool (styled).
std::string agents_after_help();

}  // namespace ovix::cli

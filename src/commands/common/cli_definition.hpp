#pragma once

#include <string>

#include "args/command.hpp"

namespace ovix::cli {

/// The whole command line of `ovix`: root options, the five global device selectors, every
/// command with its arguments and help texts, the help annotation of the command table, and the
/// help flag on every command. Built afresh on each call (parse, usage errors, completions).
args::Command cli_command();

/// The arguments, help texts and subcommands of each top-level command, as the command table
/// lists them.
args::Command device_command();
args::Command resources_command();
args::Command get_command();
args::Command set_command();
args::Command sub_command();
args::Command upgrade_command();
args::Command viz_command();
args::Command doctor_command();
args::Command logs_command();
args::Command calib_command();
args::Command user_command();
args::Command update_command();
args::Command completions_command();
args::Command record_command();

/// The root command's description shown at the top of `ovix --help`.
std::string root_description();

/// The text below the root help that tells AI agents how to learn the tool (styled).
std::string agents_after_help();

}  // namespace ovix::cli

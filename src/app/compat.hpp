#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "args/command.hpp"

namespace ovix::cli {

/// The index of the first command word at or after `start`: the global flags (--json, --jsonl,
/// -V, --version, --long) are skipped, the five selectors (--sn, --handedness, --type,
/// --address, --timeout) with their value or in their "=" form too; any other argument starting
/// with "-", or one that is not valid UTF-8, ends the search without a word.
std::optional<std::size_t> find_command_word(const std::vector<std::string>& argv,
                                             std::size_t start);

/// The arguments with an old first command word replaced: "devices" becomes "device list
/// --no-probe", "ping" becomes "device list". Returns the alias word that was applied.
struct Rewritten {
  std::vector<std::string> argv;
  std::optional<std::string> alias;
};
Rewritten apply_command_aliases(std::vector<std::string> argv);

/// The subcommand words that `argv` selects in `root` ("device list"), joined by blanks; empty
/// when none. Words are found with `find_command_word`, each after the one before.
std::string command_path_of_args(const args::Command& root, const std::vector<std::string>& argv);

}  // namespace ovix::cli

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "args/command.hpp"

namespace ovix::cli {

/// The command line that repeats this run with the serial number `sn`: for `get`, `sub` and
/// `resources` the arguments as POSIX shell words ("ovix get p --sn SN1"), the two words "--sn"
/// and `sn` before a lone "--" or at the end; for every other command "ovix device list --sn "
/// and `sn` (as a shell word).
std::string sn_retry_command(const args::Command& root, const std::vector<std::string>& argv,
                             std::string_view sn);

/// `text` as one POSIX shell word: bare when it is not empty and made only of
/// [A-Za-z0-9._:/=@%+,-], else single-quoted (`posix_single_quoted`). Every device text in a
/// suggested command line goes through it.
std::string posix_shell_word(std::string_view text);

/// `text` as one POSIX shell word in single quotes ("it's" becomes 'it'\''s').
std::string posix_single_quoted(std::string_view text);

}  // namespace ovix::cli

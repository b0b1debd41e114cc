#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "args/command.hpp"

namespace ovix::cli::args {

/// The completion script of `shell` ("bash", "elvish", "fish", "powershell" or "zsh") for the
/// program `root.name`, covering every visible command, option and possible value; none for any
/// other shell name.
std::optional<std::string> completion_script(std::string_view shell, const Command& root);

}  // namespace ovix::cli::args

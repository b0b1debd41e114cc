#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli {

/// The process arguments as texts, every invalid UTF-8 sequence replaced by U+FFFD.
std::vector<std::string> raw_argument_texts(const std::vector<std::string>& argv);

/// "warning: '{old}' will be removed in a future release; use '{new}'" on standard error.
void warn_deprecated_argument(std::string_view old_form, std::string_view new_form);

}  // namespace ovix::cli

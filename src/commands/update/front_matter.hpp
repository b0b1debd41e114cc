#pragma once
// The few values the program reads from the front matter of a skill's `SKILL.md`: the YAML
// block between a first line "---" and the next, of which only the top-level mapping
// `metadata` is looked into. Not a YAML reader: one key per line, one level of indentation.
#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli::update {

/// The value of `key` in the `metadata` mapping: the first line of the block's own
/// indentation (the first indented line's) that starts with "key:", its value trimmed and
/// stripped of quotes; none when absent or empty.
std::optional<std::string> front_matter_value(std::string_view document, std::string_view key);

/// Every leading and trailing `"` and `'` removed.
std::string_view trim_quotes(std::string_view text);

}  // namespace ovix::cli::update

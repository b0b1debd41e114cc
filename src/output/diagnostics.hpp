#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace ovix::cli {

// Diagnostic line writers. Each writes one whole line to standard error in one write: the
// prefix styled for standard error, one space, the text made visible (`visible_text`), "\n".
// They do not look at the output mode: in the JSON modes warnings and hints still go to
// standard error, never into the document on standard output.

/// "error:" (error style) and `text`: a failure with its causes joined by ": ".
void print_error_chain(std::string_view text);
/// "error:" and the text of an operating-system failure (the runtime could not be built).
void print_fatal_error(std::string_view text);
/// "warning:" (warning style) and `text`.
void print_warning(std::string_view text);
/// "hint:" (dim) and `text`.
void print_hint(std::string_view text);
/// "docs:" (dim) and `text`.
void print_docs(std::string_view text);

/// `print_warning` of a formatted message.
template <class... Args>
void print_warning_fmt(fmt::format_string<Args...> format, Args&&... args) {
  print_warning(fmt::format(format, std::forward<Args>(args)...));
}

/// The line `print_error_chain` writes, for callers that write it themselves: prefix (styled
/// when `colour`), one space, the visible text, "\n".
std::string diagnostic_line(std::string_view prefix_kind, std::string_view text, bool colour);

}  // namespace ovix::cli

/*
 * Builds prefixed message lines for standard error and hands each one over whole to
 * `write_above_live_drawing`. The public writers differ only in their prefix, which also selects
 * the style.
 */
#include "output/diagnostics.hpp"

#include "output/stream.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {
namespace {

// The comparison includes the colon, so "error" without it would be dim.
const Style& prefix_style(std::string_view prefix) {
  if (prefix == "error:") return kErrorStyle;
  if (prefix == "warning:") return kWarningStyle;
  return kDimStyle;  // "hint:", "docs:"
}

void write_line(std::string_view prefix, std::string_view text) {
  write_above_live_drawing(diagnostic_line(prefix, text, colour_enabled(Stream::Stderr)));
}

}  // namespace

std::string diagnostic_line(std::string_view prefix, std::string_view text, bool colour) {
  std::string line = paint(prefix_style(prefix), prefix, colour);
  line += ' ';
  // Only the text is made visible. Doing this to the finished line would also turn the colour
  // codes from `paint` into plain characters.
  line += visible_text(text);
  line += '\n';
  return line;
}

void print_error_chain(std::string_view text) { write_line("error:", text); }
void print_fatal_error(std::string_view text) { write_line("error:", text); }
void print_warning(std::string_view text) { write_line("warning:", text); }
void print_hint(std::string_view text) { write_line("hint:", text); }
void print_docs(std::string_view text) { write_line("docs:", text); }

}  // namespace ovix::cli

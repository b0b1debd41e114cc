/*
 * Picks the drawing for a hand pose and side, or reports the terminal size it would need. The
 * caller passes in the terminal facts, read from stderr and the environment, so the choice itself
 * queries no terminal.
 */
#include "commands/calib/pose_art.hpp"

#include <unistd.h>

#include <cstdlib>

#include "output/style.hpp"
#include "platform/console.hpp"

namespace ovix::cli::calib {

extern const PoseArtEntry kPoseArt[6];

namespace {

constexpr unsigned kArtColumns = 81;
constexpr unsigned kArtRows = 34;

// The drawing without its colour escapes (ESC [ ... m).
std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Without a closing 'm' the rest of the text is dropped; otherwise `i` lands on the 'm' and
      // the loop steps past it.
      std::size_t end = text.find('m', i + 2);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

TerminalFacts current_terminal_facts() {
  TerminalFacts facts;
  facts.columns = platform::terminal_width(STDERR_FILENO);
  facts.rows = platform::terminal_height(STDERR_FILENO);
  const char* term = std::getenv("TERM");
  facts.dumb = term != nullptr && std::string_view(term) == "dumb";
  facts.colour = style_shows(kAccentStyle);
  return facts;
}

PoseArt pose_art(std::string_view pose, unsigned side_flag, unsigned extra_rows,
                 const TerminalFacts& terminal) {
  const PoseArtEntry* entry = nullptr;
  for (const PoseArtEntry& e : kPoseArt) {
    if (e.pose == pose) entry = &e;
  }
  PoseArt art;
  // An unknown pose returns the default `PoseArt`, before any size check.
  if (entry == nullptr) return art;
  const unsigned rows_needed = extra_rows + kArtRows;
  // An unknown width or height counts as 0 and so as too small. With 4 extra rows, the terminal
  // needs 38 rows and 81 columns.
  if (terminal.dumb || terminal.columns.value_or(0) < kArtColumns ||
      terminal.rows.value_or(0) < rows_needed) {
    art.kind = PoseArt::Kind::TooSmall;
    art.width = kArtColumns;
    art.height = rows_needed;
    return art;
  }
  // Any nonzero flag selects the second drawing.
  std::string_view drawing = entry->drawings[side_flag == 0 ? 0 : 1];
  if (drawing.ends_with('\n')) drawing.remove_suffix(1);
  art.kind = PoseArt::Kind::Drawing;
  art.drawing = terminal.colour ? std::string(drawing) : strip_escapes(drawing);
  return art;
}

}  // namespace ovix::cli::calib

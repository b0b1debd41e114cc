/*
 * Draws the calibration guide as a block of terminal rows that each new view replaces. render
 * builds the lines, measures how many rows they take once wrapped and remembers that number;
 * erase_block uses it on the next call to move up and clear exactly those rows. When a step
 * changes or is done, the block gives way to one permanent line, and finish does the same for the
 * end of the whole attempt. This works only while the cursor stays just below the block, so
 * nothing else may write to the terminal between the calls.
 */
#include "commands/calib/terminal_guide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "cli/display_width.hpp"
#include "cli/theme.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli::calib {
namespace {

// Limits the number of lines, whereas kDetailRows limits the terminal rows they fill after
// wrapping; a long line can use several of those.
constexpr std::size_t kMaxDetails = 8;
constexpr std::size_t kDetailRows = 4;
constexpr unsigned kGuideHeadroom = 4;
// Used when the terminal reports no width, or a width of zero.
constexpr std::size_t kUnknownWidth = 79;

std::string styled(const Style& style, std::string_view text) {
  return paint_shown(style.for_stderr(), text);
}

// A hint is the calibration's own text, from outside the program: made visible.
std::string adjust_line(std::string_view hint, bool style) {
  const std::string text = fmt::format("ADJUST {}", visible_text(hint));
  return style ? styled(kWarningStyle, text) : text;
}

// These lines stay on the screen: they are not counted in block_rows_, so later erasing stops
// below them.
std::string log_line(const StyledText& mark, const std::string& text) {
  return mark.render() + "  " + text + "\n";
}

}  // namespace

// Taking the count so far as start lets a caller add up several lines in a loop.
std::size_t wrapped_line_count(std::string_view text, std::size_t width, std::size_t start) {
  const std::size_t w = width < 2 ? 1 : width;
  std::size_t count = start;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const std::size_t columns = display_width(line);
    // Rounds up in whole numbers: 161 columns at width 80 give (161 + 79) / 80 = 3 rows. An empty
    // line would give 0, yet it still takes a row, hence the minimum of 1.
    count += std::max<std::size_t>(1, (columns + w - 1) / w);
    if (end == std::string_view::npos) break;
    // Text that ends in a newline gets one more, empty line, so "a\n" counts as 2. Callers who
    // want the rows of a single line pass it without its newline.
    at = end + 1;
  }
  return count;
}

std::string guide_progress_cells(float phase_progress, std::size_t columns) {
  const std::size_t cells = columns >= 100 ? 16 : columns >= 70 ? 9 : 5;
  const double share = std::clamp(static_cast<double>(phase_progress), 0.0, 1.0);
  // For example, 16 cells at a share of 0.3 make 4.8, so 5 are filled.
  const std::size_t filled =
      std::min(cells, static_cast<std::size_t>(std::round(static_cast<double>(cells) * share)));
  std::string out;
  for (std::size_t i = 0; i < cells; ++i) {
    if (i != 0) out += ' ';
    out += i < filled ? "\u25a0" : "\u25a1";
  }
  return out;
}

std::vector<std::string> guide_detail_lines(const HandModelGuideView& view, std::size_t width,
                                            bool style) {
  std::vector<std::string> lines;
  // Motion hints go first because trimming works from the end, so they are the last to be dropped.
  for (const std::string& hint : view.hints) {
    if (hint.starts_with("motion:")) lines.push_back(adjust_line(hint, style));
  }
  for (const GuideMetricRow& row : view.rows) {
    if (!row.ok) lines.push_back(style ? guide_row_line(row) : guide_row_text(row));
  }
  // Nothing needs correcting, so something is shown for orientation instead: one measured row, or
  // the hints when there are no rows.
  if (lines.empty()) {
    if (!view.rows.empty()) {
      lines.push_back(style ? guide_row_line(view.rows.front())
                            : guide_row_text(view.rows.front()));
    } else {
      for (const std::string& hint : view.hints) {
        if (lines.size() == kMaxDetails) break;
        lines.push_back(adjust_line(hint, style));
      }
    }
  }
  if (lines.size() > kMaxDetails) lines.resize(kMaxDetails);
  std::size_t rows = 0;
  std::size_t kept = 0;
  for (const std::string& line : lines) {
    rows = wrapped_line_count(line, width, rows);
    // The count is cumulative and the loop stops at the first line that does not fit; a shorter
    // line further on is not tried. A first line of more than four rows leaves the list empty.
    if (rows > kDetailRows) break;
    ++kept;
  }
  lines.resize(kept);
  return lines;
}

std::string TerminalGuideRenderer::erase_block() {
  std::string out;
  // Moves up one row and clears it, once for each row of the block. This relies on the block
  // having ended with a newline, which left the cursor one row below it.
  for (std::size_t i = 0; i < block_rows_; ++i) out += "\x1b[1A\x1b[2K";
  if (block_rows_ != 0) out += "\r";
  // Makes a second call return nothing, so rows above the block are not erased by mistake.
  block_rows_ = 0;
  return out;
}

// Reads the stored step and title, so it has to be called before render replaces them with those
// of the next step.
std::string TerminalGuideRenderer::finished_line() const {
  return log_line(theme::success_symbol(),
                  styled(kSuccessStyle, fmt::format("Step {}/{} finished \u00b7 {}", step_number_,
                                                    step_total_, title_)));
}

bool TerminalGuideRenderer::render(const HandModelGuideView& view) {
  std::string out;
  if (!started_ || view.step_number != step_number_) {
    // Closes the previous step while its number and title are still stored. If a done event has
    // already closed it, the block is not shown and no second line is written.
    if (block_shown_) out += erase_block() + finished_line();
    step_number_ = view.step_number;
    step_total_ = view.step_total;
    title_ = view.title;
    // The picture is chosen once per step, from the terminal size at that moment. A later resize
    // changes the wrapping and the bar but not the picture.
    guide_ =
        side_flag_ ? pose_art(view.step_name, *side_flag_, kGuideHeadroom, facts_()) : PoseArt{};
    started_ = true;
    block_shown_ = true;
  }
  // The step is done: its block shrinks to the finished line. A repeated event finds no block and
  // writes nothing. A step whose first event is already done still gets its line, because
  // block_shown_ was set just above.
  if (view.phase_kind == 2) {
    if (block_shown_) out += erase_block() + finished_line();
    block_shown_ = false;
    return out.empty() || write_(out);
  }
  block_shown_ = true;
  const TerminalFacts facts = facts_();
  const std::size_t width = facts.columns && *facts.columns != 0 ? *facts.columns : kUnknownWidth;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Step {}/{} \u00b7 {} \u00b7 {}", view.step_number, view.step_total,
                              view.title, view.instruction));
  if (guide_.kind == PoseArt::Kind::Drawing) {
    lines.emplace_back();
    std::size_t at = 0;
    // The position may equal the size, which yields a last empty line after a trailing newline;
    // substr allows that position.
    while (at <= guide_.drawing.size()) {
      const std::size_t end = guide_.drawing.find('\n', at);
      lines.push_back(
          guide_.drawing.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    lines.emplace_back();
  } else if (guide_.kind == PoseArt::Kind::TooSmall) {
    lines.emplace_back();
    lines.push_back(
        styled(kWarningStyle, "GUIDE HIDDEN") +
        fmt::format(
            " Enlarge the terminal to at least {} columns \u00d7 {} rows and rerun {} to view the "
            "gesture guide.",
            guide_.width, guide_.height, styled(kStrongAccentStyle, "ovix calib hand-model")));
    lines.emplace_back();
  }
  for (std::string& d : guide_detail_lines(view, width, true)) lines.push_back(std::move(d));
  lines.push_back(styled(kAccentStyle, guide_status_text(view)) + "  " +
                  styled(Style{}.foreground(BasicColour::Cyan),
                         guide_progress_cells(view.phase_progress, width)));

  // Adds nothing when a step change has already erased the block above, since the row count is
  // then zero.
  out += erase_block();
  const PromptState active = PromptState::active();
  const std::string first_mark = theme::prompt_state_symbol(active).render() + "  ";
  const std::string bar =
      paint_shown(theme::prompt_state_style(active).for_stderr(), glyphs().bar) + "  ";
  std::size_t rows = 0;
  // The mark or bar in front belongs to the measured line, because its columns can push the text
  // onto another row.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = (i == 0 ? first_mark : bar) + lines[i];
    // Measured before the newline is added, as the newline would count as a further row.
    rows = wrapped_line_count(line, std::max<std::size_t>(width, 1), rows);
    out += line + "\n";
  }
  block_rows_ = rows;
  // Erasing and redrawing go out in one write, so the cleared state is not sent separately.
  return write_(out);
}

bool TerminalGuideRenderer::finish(const GuideOutcome& outcome) {
  if (finished_) return true;
  // Set before any output, so a second call adds nothing, whatever came of the first.
  finished_ = true;
  std::string out;
  switch (outcome.kind) {
    case GuideOutcome::Kind::Success:
      // If the last step was already closed by a done event, success has nothing left to print.
      if (block_shown_) out += erase_block() + finished_line();
      break;
    case GuideOutcome::Kind::Cancelled:
      if (block_shown_) {
        out += erase_block() +
               log_line(theme::error_symbol(),
                        styled(Style{}.foreground(BasicColour::Red), "Calibration cancelled"));
      }
      break;
    case GuideOutcome::Kind::Failure: {
      // Whether the pose timed out is judged from the failure's text, and it selects the wording
      // of both lines below.
      const bool timed_out = is_pose_timeout(outcome.failure);
      // The line naming the step appears only if a block was on the screen; the general failure
      // line after it is written in either case.
      if (block_shown_) {
        out += erase_block();
        out += log_line(
            theme::error_symbol(),
            styled(kErrorStyle,
                   timed_out ? fmt::format("Step {} timed out after 120 seconds \u00b7 {}",
                                           step_number_, title_)
                             : fmt::format("Step {} failed \u00b7 {}", step_number_, title_)));
      }
      out += log_line(
          theme::error_symbol(),
          styled(kErrorStyle,
                 timed_out ? "This pose did not pass within 120 seconds. Adjust the pose and "
                             "rerun `ovix calib hand-model`."
                           : "Calibration failed"));
      break;
    }
  }
  block_shown_ = false;
  return out.empty() || write_(out);
}

}  // namespace ovix::cli::calib

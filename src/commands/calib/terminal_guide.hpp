#pragma once

// The live guide of a hand-model calibration on a terminal: a block on standard error redrawn
// in place for every progress event (the step, the pose's picture, what to correct, the status
// and a progress bar), a green "finished" line left for every collected pose, and the closing
// lines when the action ends.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/calib/guide.hpp"
#include "commands/calib/pose_art.hpp"

namespace ovix::cli::calib {

/// How a calibration attempt ended, for the renderers' closing lines.
struct GuideOutcome {
  enum class Kind : unsigned char { Success, Cancelled, Failure };
  Kind kind = Kind::Success;
  std::string failure;  ///< the failure's text, for `Failure`
};

/// Terminal rows `text` takes at `width` columns, added to `start`: per line ceil(display
/// width / width), at least one (a width below 2 counts as 1).
std::size_t wrapped_line_count(std::string_view text, std::size_t width, std::size_t start = 0);

/// The progress bar's cells: 16 from 100 columns, 9 from 70, else 5; the filled share rounded
/// half away from zero; "■" filled, "□" empty, joined by blanks, unstyled.
std::string guide_progress_cells(float phase_progress, std::size_t columns);

/// The detail lines of the block (unstyled): the "motion:" hints as "ADJUST " lines, then the
/// rows that are not ok; when that is empty the first row, or else every hint as an "ADJUST "
/// line; at most 8, then kept from the front while they fit in 4 rows at `width`.
std::vector<std::string> guide_detail_lines(const HandModelGuideView& view, std::size_t width,
                                            bool styled);

class TerminalGuideRenderer {
 public:
  using Write = std::function<bool(std::string_view)>;
  using Facts = std::function<TerminalFacts()>;

  /// `side_flag` 0 left, 1 right; none (an unknown side) shows no picture.
  TerminalGuideRenderer(Write write, Facts facts, std::optional<unsigned> side_flag)
      : write_(std::move(write)), facts_(std::move(facts)), side_flag_(side_flag) {}

  /// Draws `view`; false when a write failed.
  bool render(const HandModelGuideView& view);
  /// The closing lines of `outcome`; runs once. False when a write failed.
  bool finish(const GuideOutcome& outcome);

  bool block_shown() const { return block_shown_; }

 private:
  std::string erase_block();
  std::string finished_line() const;

  Write write_;
  Facts facts_;
  std::optional<unsigned> side_flag_;
  bool started_ = false;
  bool block_shown_ = false;
  std::size_t block_rows_ = 0;
  std::uint32_t step_number_ = 0;
  std::uint32_t step_total_ = 0;
  std::string title_;
  PoseArt guide_;
  bool finished_ = false;
};

}  // namespace ovix::cli::calib

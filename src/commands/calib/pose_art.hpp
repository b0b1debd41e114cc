#pragma once

// The gesture guide of the hand-model calibration: a Braille picture of the pose to take, for
// the six poses that have one, drawn when the terminal is large enough.

#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli::calib {

/// One pose's two pictures: side flag 0 (left hand) and 1 (right hand), each line ending in
/// "\n", the highlighted part between ESC[38;2;39;116;219m and ESC[0m.
struct PoseArtEntry {
  std::string_view pose;
  std::string_view drawings[2];
};

/// What the guide can show for a pose.
struct PoseArt {
  enum class Kind : unsigned char { Drawing, NoArt, TooSmall };
  Kind kind = Kind::NoArt;
  std::string drawing;  ///< for `Drawing`: the lines without a final line feed
  unsigned width = 0;   ///< for `TooSmall`: the columns needed (81)
  unsigned height = 0;  ///< for `TooSmall`: the rows needed (extra rows + 34)
};

/// The terminal the guide is drawn on.
struct TerminalFacts {
  std::optional<unsigned> columns;
  std::optional<unsigned> rows;
  bool dumb = false;    ///< TERM is exactly "dumb"
  bool colour = false;  ///< styled output is on
};

/// Standard error's size, TERM and the colour setting of standard output.
TerminalFacts current_terminal_facts();

/// The picture of `pose` for `side_flag` (0 left, 1 right): none for a pose without one;
/// too small unless TERM is not "dumb" and the terminal has at least 81 columns and
/// `extra_rows` + 34 rows; the escapes stripped when colour is off.
PoseArt pose_art(std::string_view pose, unsigned side_flag, unsigned extra_rows,
                 const TerminalFacts& terminal);

}  // namespace ovix::cli::calib

#pragma once

// The guidance of a hand-model calibration: what one "calibrate" progress event means for the
// person at the glove (the pose, what to correct, how long to hold), and its plain-lines
// rendering on standard error for human output without a terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/typed/action.hpp"

namespace ovix::cli::calib {

/// A pose's title and what to do for it.
struct PoseGuideText {
  std::string title;
  std::string instruction;
};
/// The known poses' texts; any other name: the name in words ('_' as a blank, each run of
/// letters capitalised) and "Move into the pose and hold still.".
PoseGuideText pose_guide_text(std::string_view step_name);

/// One diagnostic metric in display units (metres shown as millimetres).
struct GuideMetricRow {
  std::optional<double> value;
  std::optional<double> min;
  std::optional<double> max;
  std::string scope;  ///< the finger, "a-b" for a pair, "global" without one
  std::string label;
  std::string unit;
  std::optional<std::string> hint;
  bool ok = false;
};

struct GuideTimer {
  float elapsed = 0;
  float total = 0;
};

/// What one progress event shows.
struct HandModelGuideView {
  std::string step_name;
  std::string title;
  std::string instruction;
  std::string state;
  std::vector<GuideMetricRow> rows;
  std::vector<std::string> hints;
  std::optional<std::uint32_t> frames_collected;
  std::optional<GuideTimer> timer;
  std::uint32_t step_number = 1;
  std::uint32_t step_total = 0;
  std::uint32_t completed_steps = 0;
  float pose_progress = 0;
  float phase_progress = 0;
  bool last_step = false;
  /// 1 waiting for movement, 2 done, 0 anything else.
  std::uint8_t phase_kind = 0;
};

HandModelGuideView build_guide_view(const sdk::FeedbackEvent& event);

/// "Hold still", "Collecting" ..., with the timer "{} · {:.1}/{:.1}s" when there is one.
std::string guide_status_text(const HandModelGuideView& view);
/// "{:.1}" below 100 in magnitude, "{:.0}" from 100 on, "-" for none.
std::string guide_number(std::optional<double> value);
/// "min–max", ">= min", "<= max" or "target".
std::string guide_target(const GuideMetricRow& row);
/// "OK|ADJUST scope · label: value unit / target unit[ · hint]", unstyled.
std::string guide_row_text(const GuideMetricRow& row);
/// The row's line styled for standard error: bright green bold when ok, else bright yellow bold.
std::string guide_row_line(const GuideMetricRow& row);
/// The phase progress as a whole percentage: ×1000 rounded, then tenths cut away.
unsigned guide_percent(float phase_progress);
/// The line of the plain rendering: "Hand model calibration · step n/N · title · status · p%".
std::string linear_header_text(const HandModelGuideView& view);
/// Whether a failure text is a pose that timed out: it holds "0x4101", or "timed out" in any
/// letter case together with "120".
bool is_pose_timeout(std::string_view failure_text);

/// The plain-lines rendering: a header when something changed, the detail lines when they
/// changed. `write` receives each text; a false return is a failed write.
class LinearGuideRenderer {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<bool(std::string_view)>;

  explicit LinearGuideRenderer(Write write) : write_(std::move(write)) {}

  /// Renders `view` at `now`; false when a write failed.
  bool render(const HandModelGuideView& view, Clock::time_point now);

 private:
  Write write_;
  std::optional<std::string> header_;
  std::uint32_t step_number_ = 0;
  std::string step_name_;
  std::string state_;
  Clock::time_point written_at_{};
  std::vector<std::string> details_;
};

}  // namespace ovix::cli::calib

/*
 * Turns one "calibrate" feedback event into display values for a pose guide and writes them as
 * plain text lines. build_guide_view is the entry: it converts the metrics to rows and derives the
 * hints, the step counts, the phase progress and the timer, and the text functions then read that
 * view alone. LinearGuideRenderer is the only part with state. It remembers what it last wrote, so
 * its output depends on the order of the render calls and on the `now` given to each.
 */
#include "commands/calib/guide.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text/ascii.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"
#include "sdk/typed/feedback_fields.hpp"

namespace ovix::cli::calib {
namespace {

// Rows or hints past this count are left out of the plain rendering; the view itself still holds
// them.
constexpr std::size_t kMaxDetailLines = 8;
constexpr double kErrorFloor = 0.0001;

// ASCII only and free of the locale: the bytes of a multi-byte character are no letters and pass
// through words_of unchanged.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Any byte that is not a letter ends a run, not just '_', so a digit makes the next letter a
// capital again: "abc2def" becomes "Abc2Def" and "MIXED_case" becomes "Mixed Case".
std::string words_of(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (c == '_') c = ' ';
    if (is_letter(c)) {
      out.push_back(in_run ? lower(c) : upper(c));
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

// The metric in display units: metres as millimetres.
GuideMetricRow row_of(const sdk::DiagMetricEntry& m) {
  // Only the exact unit "m" is converted; a metric with another unit, or with none, keeps its
  // numbers.
  const bool metres = m.unit && *m.unit == "m";
  const double factor = metres ? 1000.0 : 1.0;
  const auto scaled = [&](const std::optional<double>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return *v * factor;
  };
  GuideMetricRow row;
  row.value = scaled(m.value);
  row.min = scaled(m.min);
  row.max = scaled(m.max);
  row.scope = m.finger.value_or("global");
  // A pair extends the scope already set, so thumb and index give "thumb-index".
  if (m.finger_b) row.scope = fmt::format("{}-{}", row.scope, *m.finger_b);
  row.label = m.label.value_or("Metric");
  row.unit = metres ? "mm" : m.unit.value_or("");
  row.hint = m.hint;
  // A metric without an error counts as on target.
  row.ok = m.error.value_or(0) * factor <= kErrorFloor;
  return row;
}

std::string styled(const ovix::cli::Style& style, std::string_view text) {
  return paint_shown(style.for_stderr(), text);
}

}  // namespace

PoseGuideText pose_guide_text(std::string_view step_name) {
  struct Known {
    std::string_view name, title, instruction;
  };
  static constexpr Known kKnown[] = {
      {"flat_open", "Flat open hand", "Straighten all fingers, palm flat, wrist still."},
      {"pinch_index", "Pinch thumb + index", "Touch thumb tip to index fingertip."},
      {"pinch_middle", "Pinch thumb + middle", "Touch thumb tip to middle fingertip."},
      {"pinch_ring", "Pinch thumb + ring", "Touch thumb tip to ring fingertip."},
      {"pinch_pinky", "Pinch thumb + pinky", "Touch thumb tip to pinky fingertip."},
      {"four_finger_bend_90", "Four-finger 90-degree bend", "Bend four fingers about 90 degrees."},
      {"thumb_to_index_dip", "Thumb presses index DIP base",
       "Press thumb near the index DIP joint base."},
      {"index_to_thumb_emf", "Index points to thumb EMF side",
       "Point index fingertip toward thumb sensor side."},
  };
  for (const Known& k : kKnown) {
    // The match is exact and case-sensitive; the result owns copies of the texts.
    if (k.name == step_name) return {std::string(k.title), std::string(k.instruction)};
  }
  // An unknown name is the device's own text: shown made visible, never as control bytes.
  return {visible_text(words_of(step_name)), "Move into the pose and hold still."};
}

HandModelGuideView build_guide_view(const sdk::FeedbackEvent& event) {
  const sdk::CalibrateProgressView e = sdk::CalibrateProgressView::from_event(event);
  HandModelGuideView v;
  v.step_name = e.step_name.value_or("");
  PoseGuideText text = pose_guide_text(v.step_name);
  v.title = std::move(text.title);
  v.instruction = std::move(text.instruction);
  v.state = e.state.value_or("");
  // One row per metric in the same order: the loop below pairs v.rows[i] with diag_metrics[i].
  for (const auto& m : e.diag_metrics) v.rows.push_back(row_of(m));

  // Only an explicit false gives the hint; an event without the field says nothing about motion.
  if (e.variance_ok && !*e.variance_ok)
    v.hints.emplace_back("motion: hand is moving too much; hold wrist and fingers still");
  std::map<std::string, std::vector<std::string>> groups;  // by scope, ascending
  for (std::size_t i = 0; i < e.diag_metrics.size(); ++i) {
    const auto& m = e.diag_metrics[i];
    const GuideMetricRow& row = v.rows[i];
    // Has to be the factor row_of uses, since the error is printed with the row's unit: 0.0123 m
    // reads "off by 12.3mm".
    const double factor = m.unit && *m.unit == "m" ? 1000.0 : 1.0;
    const double error = m.error.value_or(0) * factor;
    // The negated comparison also skips an error that is NaN.
    if (!(error > kErrorFloor)) continue;
    groups[row.scope].push_back(fmt::format("{}: off by {:.1f}{}; {}", m.label.value_or("metric"),
                                            error, row.unit, m.hint.value_or("adjust pose")));
  }
  for (auto& [scope, lines] : groups) {
    v.hints.push_back(scope + ":");
    for (auto& line : lines) v.hints.push_back(std::move(line));
  }
  // The general pose hint appears only when no metric gave a more exact one; the motion hint does
  // not suppress it.
  if (groups.empty() && e.constraints_ok && !*e.constraints_ok) {
    v.hints.emplace_back("pose: not inside target; adjust the current pose");
  }

  v.frames_collected = e.frames_collected;
  const std::uint32_t index = e.step_index.value_or(0);
  // The event counts steps from 0 and the view from 1. The largest index stays where it is instead
  // of wrapping to 0.
  v.step_number = e.step_index ? (index == UINT32_MAX ? UINT32_MAX : index + 1) : 1;
  v.step_total = e.step_total.value_or(0);
  if (v.step_total != 0) {
    // The current step counts as completed only once it is done: index 2 of 6 gives 2 while
    // collecting and 3 when done.
    const std::uint32_t done = v.state == "done" ? v.step_number : index;
    v.completed_steps = std::min(v.step_total, e.step_index ? done : 0u);
  }
  v.pose_progress = std::clamp(e.progress, 0.0f, 1.0f);
  v.last_step = v.step_total != 0 && v.step_number >= v.step_total;
  v.phase_kind = v.state == "waiting_movement" ? 1 : v.state == "done" ? 2 : 0;

  // The two timed states share one bar: holding still fills the first half and collecting the
  // second, so a pose progress of 0.5 gives 0.25 and then 0.75. An unlisted state shows its
  // progress as it is, without a timer.
  float phase = v.pose_progress;
  std::optional<float> target;
  if (v.state == "waiting_movement") {
    phase = 0;
  } else if (v.state == "waiting_stable") {
    phase = v.pose_progress * 0.5f;
    target = e.hold_target;
  } else if (v.state == "collecting") {
    phase = 0.5f + v.pose_progress * 0.5f;
    target = e.collect_target;
  } else if (v.state == "done") {
    phase = 1;
  }
  v.phase_progress = std::clamp(phase, 0.0f, 1.0f);
  if (target) {
    // The timer spans both halves, hence twice the current state's target: with a target of 1 s
    // and a phase of 0.75 it reads 1.5 of 2.0.
    const float total = 2 * *target;
    v.timer = GuideTimer{v.phase_progress * total, total};
  }
  return v;
}

std::string guide_status_text(const HandModelGuideView& view) {
  const std::string_view status = view.state == "waiting_movement"
                                      ? "Open your palm, then move into the pose"
                                  : view.state == "waiting_stable" ? "Hold still"
                                  : view.state == "collecting"     ? "Collecting"
                                  : view.state == "done"           ? "Pose collected"
                                                                   : "Preparing pose";
  if (!view.timer) return std::string(status);
  return fmt::format("{} \u00b7 {:.1f}/{:.1f}s", status, view.timer->elapsed, view.timer->total);
}

std::string guide_number(std::optional<double> value) {
  if (!value) return "-";
  // The limit is tested before rounding, so 99.96 still takes the first form and prints "100.0".
  return std::abs(*value) < 100 ? fmt::format("{:.1f}", *value) : fmt::format("{:.0f}", *value);
}

std::string guide_target(const GuideMetricRow& row) {
  if (row.min && row.max)
    return fmt::format("{}\u2013{}", guide_number(row.min), guide_number(row.max));
  if (row.min) return ">= " + guide_number(row.min);
  if (row.max) return "<= " + guide_number(row.max);
  return "target";
}

std::string guide_row_text(const GuideMetricRow& row) {
  std::string line =
      fmt::format("{} {} \u00b7 {}: {}{} / {}{}", row.ok ? "OK" : "ADJUST", row.scope, row.label,
                  guide_number(row.value), row.unit, guide_target(row), row.unit);
  if (!row.ok) {
    line += " \u00b7 ";
    // An empty hint is treated like a missing one.
    line += row.hint && !row.hint->empty() ? *row.hint : "adjust the current pose";
  }
  return line;
}

std::string guide_row_line(const GuideMetricRow& row) {
  return styled(row.ok ? kSuccessStyle : kWarningStyle, guide_row_text(row));
}

unsigned guide_percent(float phase_progress) {
  // Rounding to thousandths first and cutting afterwards makes 0.9996 show 100 and 0.9994 show 99.
  const double tenths = std::round(double(std::clamp(phase_progress, 0.0f, 1.0f)) * 1000.0);
  return static_cast<unsigned>(tenths) / 10;
}

std::string linear_header_text(const HandModelGuideView& view) {
  return fmt::format("Hand model calibration \u00b7 step {}/{} \u00b7 {} \u00b7 {} \u00b7 {}%",
                     view.step_number, view.step_total, view.title, guide_status_text(view),
                     guide_percent(view.phase_progress));
}

bool is_pose_timeout(std::string_view text) {
  if (text.find("0x4101") != std::string_view::npos) return true;
  // Both parts are needed, so "timed out after 5 seconds" does not match.
  return base::ascii_lower(text).find("timed out") != std::string::npos &&
         text.find("120") != std::string_view::npos;
}

bool LinearGuideRenderer::render(const HandModelGuideView& view, Clock::time_point now) {
  bool ok = true;
  const std::string header = linear_header_text(view);
  // A new step, name or state may be written at once; a change in the timer or percentage alone
  // waits until a second has passed since the last header.
  const bool changed = !header_ || view.step_number != step_number_ ||
                       view.step_name != step_name_ || view.state != state_ ||
                       now - written_at_ >= std::chrono::seconds(1);
  if ((!header_ || header != *header_) && changed) {
    // The write stands before `&& ok`, so later lines are still attempted after a failed one. The
    // header is remembered even then and is not retried.
    ok = write_(styled(kAccentStyle, header) + "\n") && ok;
    header_ = header;
    step_number_ = view.step_number;
    step_name_ = view.step_name;
    state_ = view.state;
    written_at_ = now;
  }
  std::vector<std::string> details;
  // Rows take precedence: with any metric present the hints, including the one about motion, are
  // not printed here.
  if (!view.rows.empty()) {
    for (const auto& row : view.rows) {
      if (details.size() == kMaxDetailLines) break;
      details.push_back(guide_row_line(row));
    }
  } else {
    for (const auto& hint : view.hints) {
      if (details.size() == kMaxDetailLines) break;
      details.push_back(hint);
    }
  }
  // The block is compared as a whole and has no time limit: one changed number rewrites each of
  // its lines. An emptied block prints nothing but is remembered, so the same lines appear again
  // when they return.
  if (details != details_) {
    for (const std::string& d : details) ok = write_("  " + d + "\n") && ok;
    details_ = std::move(details);
  }
  return ok;
}

}  // namespace ovix::cli::calib

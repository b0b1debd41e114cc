#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "output/output_mode.hpp"

namespace ovix::cli {

/// A live status line or progress bar on standard error, drawn from a template:
///   {msg}                  the message (made visible)
///   {spinner[:.style]}     the current spinner frame
///   {bar:W[.style]}        a bar of W cells, "■" filled and "□" empty
///   {pos} {len} {percent}  the position, the length and the percentage done
/// A style is a list of words after a dot: colours (black, red, ..., white), "bright", "bold",
/// "dim" ("{bar:10.bright.cyan}"). A "\n" in the template draws several lines.
///
/// Hidden (draws nothing at all) when asked so or when standard error is no terminal. Every
/// draw replaces the previous one in place; lines are cut to the terminal's width.
/// Thread-safe; the steady tick redraws from a thread of its own.
class ProgressBar {
 public:
  /// A spinner (no length) drawn with `template_text`.
  static ProgressBar spinner(std::string_view template_text, std::string message, bool hidden);
  /// A bar of `length` steps drawn with `template_text`.
  static ProgressBar bar(std::uint64_t length, std::string_view template_text, std::string message,
                         bool hidden);

  ProgressBar(ProgressBar&&) noexcept;
  ProgressBar& operator=(ProgressBar&&) noexcept;
  /// Clears the drawing if it is still shown.
  ~ProgressBar();

  void set_message(std::string message);
  void set_position(std::uint64_t position);
  void inc(std::uint64_t delta);
  void set_length(std::uint64_t length);
  /// Advances the spinner by one frame and redraws.
  void tick();
  /// Ticks every `interval` from a background thread until finished.
  void enable_steady_tick(std::chrono::milliseconds interval);

  /// Stops ticking and removes the drawing.
  void finish_and_clear();
  /// Stops ticking and leaves `line` (made visible) in place of the drawing, followed by a
  /// line break; nothing when hidden.
  void finish_with_line(std::string_view line);

  bool is_hidden() const;
  std::uint64_t position() const;

  /// Removes every drawing still shown, of any thread, and draws nothing from then on (no
  /// finishing line, no new drawing): for a run that stops waiting for work that still shows
  /// one (Ctrl+C) and ends, so that the terminal is left as a finished drawing leaves it.
  static void clear_all();

 private:
  struct State;
  explicit ProgressBar(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// The plain spinner "{spinner} {msg}", ticking every 100 ms; hidden when `hidden`.
ProgressBar start_spinner(bool hidden, std::string message);
/// The same with a message that does not change.
ProgressBar start_static_spinner(bool hidden, std::string_view message);
/// "{spinner:.bright.cyan} {msg}", ticking every 100 ms, hidden unless `mode` is human.
ProgressBar start_spinner_with_str(OutputMode mode, std::string message);
/// A progress bar in the theme's template ("{msg}\n{bar:10.bright.cyan}"), hidden unless
/// `mode` is human.
ProgressBar start_progress_bar(OutputMode mode, std::uint64_t length, std::string message);

/// Whether an interactive prompt may be shown: `opt_out` is clear and both standard input and
/// standard error are terminals.
bool can_prompt(bool opt_out);

/// The spinner of a long step: the interactive one (theme look, message in bright cyan) when
/// prompting is possible, else the plain spinner "{spinner:.bright.cyan} {msg}" (hidden when
/// `opt_out` is set).
class StatusSpinner {
 public:
  StatusSpinner(ProgressBar bar, bool interactive)
      : bar_(std::move(bar)), interactive_(interactive) {}
  bool interactive() const { return interactive_; }
  ProgressBar& bar() { return bar_; }

 private:
  ProgressBar bar_;
  bool interactive_;
};

StatusSpinner start_status_spinner(bool opt_out, std::string message);
/// The interactive spinner ends with "◇  <message>" (the message bright green and bold), which
/// stays on screen; the plain spinner is cleared without the message.
void stop_status_spinner_with_message(StatusSpinner& spinner, std::string_view message);
/// Clears either spinner.
void stop_status_spinner(StatusSpinner& spinner);

/// A spinner line drawn by the caller: the frame of `tick` (of "◒◐◓◑") in bright cyan, two
/// blanks, the message in the accent style (for standard error).
std::string spinner_line(std::uint64_t tick, std::string_view message);
/// The same with the active-step symbol "◆" in place of the frame.
std::string active_step_line(std::string_view message);
/// A finished step: "◇" in bright green, two blanks, the message in the success style.
std::string step_done_line(std::string_view message);

}  // namespace ovix::cli

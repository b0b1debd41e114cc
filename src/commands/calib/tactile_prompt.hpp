#pragma once

// The terminal side of `calib tactile`: the progress lines and banners of the SDK's tactile
// calibration, the one-key reader, and the prompt handler that answers the calibration's
// "pose_ready" and "pose_review" questions from the keyboard. All text goes to standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel/cancellation.hpp"
#include "cli/prompt.hpp"
#include "sdk/typed/action.hpp"

namespace ovix::cli::calib {

/// The text between two lines of 60 '=' characters: "{line}\n{text}\n{line}".
std::string tactile_banner(std::string_view text);

/// What `tactile_progress_line` writes for one feedback event ("" for states it does not show).
std::string tactile_progress_text(const sdk::FeedbackEvent& event);
/// Writes the event's progress text on standard error, unless the process is stopping.
void tactile_progress_line(const sdk::FeedbackEvent& event);

/// Where keys come from: whether a terminal is there to ask, and one key read in raw mode
/// after the prompt text is shown.
struct KeySource {
  std::function<bool()> interactive;
  std::function<PromptResult<Key>(std::string_view prompt)> read;
};
/// Standard input and standard error; a read also ends (`Woken`) when `wake_fd` is readable.
KeySource terminal_keys(int wake_fd);

/// An answer of the key reader: the key's text, and whether it was Ctrl+C.
struct TactileKey {
  std::string text;
  bool interrupted = false;
};
/// Writes `prompt` (no line break), reads one key, writes a line break. Enter answers "", a
/// character itself, Ctrl+C "q" with `interrupted`; any other key no answer (ask again).
/// Without a terminal: the failure "tactile calibration prompts require an interactive
/// terminal; use --non-interactive to automatically accept prompts".
PromptResult<std::optional<TactileKey>> read_tactile_prompt_key(std::string_view prompt,
                                                                const KeySource& keys);

/// The review screen's key loop: Enter or k keeps (0), r re-records (1), q aborts (2).
std::uint8_t read_review_choice(const base::channel::CancellationToken& token,
                                const KeySource& keys);

/// Answers one prompt of the calibration: its screen, then its keys. An unreadable payload or
/// another kind, a read that fails, or a read woken by the cancellation answer Abort (2);
/// Ctrl+C cancels `token` first.
std::uint8_t handle_tactile_prompt(const sdk::TactilePrompt& prompt,
                                   const base::channel::CancellationToken& token,
                                   const KeySource& keys);

/// The handler the command installs: `handle_tactile_prompt` over the terminal, each key read
/// also woken by the cancellation of `token` (an eventfd polled with standard input).
sdk::PromptCallback tactile_prompt_handler(base::channel::CancellationToken token);

/// Sets `sensitivity` (f64) when given.
sdk::ExecuteBuilder& add_sensitivity_param(sdk::ExecuteBuilder& request,
                                           std::optional<double> sensitivity);

}  // namespace ovix::cli::calib

#pragma once

#include <unistd.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/theme.hpp"

namespace ovix::cli {

/// Why a prompt gave no answer.
struct PromptFailure {
  enum class Kind {
    Cancelled,    ///< the user pressed Esc
    Interrupted,  ///< the user pressed Ctrl+C, or the process stopped
    NoTerminal,   ///< standard input or standard error is no terminal
    Io,           ///< reading the keys failed or the input ended
    Woken,        ///< the wake descriptor became readable before a key came
  };
  Kind kind = Kind::Io;
  std::string text;

  /// Whether the user left the prompt (Esc or Ctrl+C): an interrupted read.
  bool interrupted() const { return kind == Kind::Cancelled || kind == Kind::Interrupted; }
};

template <class T>
using PromptResult = Result<T, PromptFailure>;

// Interactive prompts drawn on standard error in the program's theme and read key by key from
// a terminal in raw mode (`input_fd`, standard input by default). The terminal's mode is put
// back on every way out, Ctrl+C and signals included. The process's stop ends a prompt as Ctrl+C
// does, and so does the hang-up of its terminal, whose read may end before the hang-up's signal
// is handled. Device texts in labels are made visible.

/// One entry of a selection list.
struct SelectItem {
  std::string label;
  /// Shown (dim) under the highlighted entry; may hold several lines.
  std::string hint;
  /// Whether the caller already made `label` and `hint` visible and styled them: drawn as they
  /// are (their styles kept) instead of being made visible.
  bool styled = false;
};

/// How a selection prompt draws one of its items: (state, selected, label, hint) gives the
/// item's lines, each ending in "\n". Once the prompt has ended it is asked for the chosen
/// item only.
using ListItemFormat =
    std::function<std::string(const PromptState&, bool, std::string_view, std::string_view)>;
/// Puts `format` in the prompts' global theme slot for list items; an empty one puts the
/// program theme's own drawing back.
void set_list_item_format(ListItemFormat format);

/// A single-choice list: ↑/↓ (or k/j) move, Enter chooses; the list scrolls when it has more
/// than `max_rows` entries. Returns the chosen index.
PromptResult<std::size_t> select(std::string_view prompt, const std::vector<SelectItem>& items,
                                 std::size_t initial = 0, std::size_t max_rows = 7,
                                 int input_fd = STDIN_FILENO);

/// Two options, the first or the second preselected; true when the first was chosen.
PromptResult<bool> choose_between_two(std::string_view prompt, std::string_view first,
                                      std::string_view second, bool first_preselected,
                                      int input_fd = STDIN_FILENO);

/// The yes/no confirmation: "Yes" and "No", "No" preselected unless `default_yes`.
PromptResult<bool> confirm(std::string_view prompt, bool default_yes = false,
                           int input_fd = STDIN_FILENO);

/// What a text prompt accepts.
struct InputOptions {
  std::string placeholder;   ///< shown dim while nothing is typed
  std::string default_text;  ///< the answer when Enter is pressed on an empty line
  /// Returns an error text to show (the prompt stays open), or none to accept.
  std::function<std::optional<std::string>(const std::string&)> validate;
};

/// A line of text typed in place; Backspace deletes the last character.
PromptResult<std::string> input(std::string_view prompt, const InputOptions& options = {},
                                int input_fd = STDIN_FILENO);

/// A key press: a character (UTF-8) or one of the named keys.
struct Key {
  enum class Kind { Char, Enter, Up, Down, Left, Right, Backspace, Tab, Escape, CtrlC, Other };
  Kind kind = Kind::Other;
  std::string text;  ///< the character, for `Char`
};

/// Shows `prompt` and waits for one key; Esc and Ctrl+C fail as the other prompts do.
PromptResult<Key> wait_for_key(std::string_view prompt, int input_fd = STDIN_FILENO);

/// One key in raw mode: `shown` is written on standard error once raw mode is on (so a key
/// typed as soon as it shows is read raw), nothing else is drawn; Esc and Ctrl+C are keys like
/// the others. Fails with `NoTerminal` unless `input_fd` and standard error are terminals, and
/// with `Woken` as soon as `wake_fd` (when not -1; an eventfd, say) is readable while no key is
/// pending.
PromptResult<Key> read_raw_key(std::string_view shown, int wake_fd = -1,
                               int input_fd = STDIN_FILENO);

/// "┌  <title>" and a bar line: the start of a prompt flow.
void intro(std::string_view title);
/// A bar line and "└  <message>", then an empty line: the end of a flow.
void outro(std::string_view message);
/// The end of a flow that was cancelled: a bar line and the theme's cancel line.
void outro_cancel(std::string_view message);
/// The theme's note box with `title` and `message`.
void note(std::string_view title, std::string_view message);

/// The same three for texts the caller already made visible and styled.
void outro_styled(std::string_view styled_message);
void note_styled(std::string_view title, std::string_view styled_message);

/// One-line log marks: the theme's mark, two blanks, the text.
void log_info(std::string_view text);
void log_warning(std::string_view text);
void log_error(std::string_view text);
void log_success(std::string_view text);
void log_step(std::string_view text);
/// A log line of `mark` for a text the caller already made visible and styled.
void log_styled(const StyledText& mark, std::string_view styled_text);

/// An answer passes on; a prompt the user left (Esc, Ctrl+C) becomes no answer; any other
/// failure passes on.
template <class T>
PromptResult<std::optional<T>> prompt_answer_or_cancel(PromptResult<T> answer) {
  if (answer) return std::optional<T>(std::move(*answer));
  if (answer.error().interrupted()) return std::optional<T>();
  return fail(std::move(answer.error()));
}

/// A plain question answered by one line (no raw mode): writes `question` to standard error,
/// reads a line, trims and lower-cases it; "y" or "yes" is true, anything else (also the end
/// of input) false. Fails when reading fails, and as `Interrupted` at the process's stop, the
/// hang-up of the terminal it reads included (as every prompt here).
PromptResult<bool> read_yes_no_line(std::string_view question, int input_fd = STDIN_FILENO);

}  // namespace ovix::cli

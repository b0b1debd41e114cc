#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/style.hpp"

namespace ovix::cli {

/// The state in which a prompt element is drawn.
struct PromptState {
  enum class Kind : std::uint8_t { Active, Cancelled, Submitted, Error };
  Kind kind = Kind::Active;
  std::string error;  ///< the error text, for `Error`

  static PromptState active() { return {Kind::Active, {}}; }
  static PromptState cancelled() { return {Kind::Cancelled, {}}; }
  static PromptState submitted() { return {Kind::Submitted, {}}; }
  static PromptState failed(std::string text) { return {Kind::Error, std::move(text)}; }
};

/// The program's prompt theme: the looks of every prompt, spinner, progress bar, note box and
/// log mark drawn on the terminal. Stateless; every style is decided by standard error.
namespace theme {

/// The state colour: active bright cyan, cancelled and error bright red, submitted bright
/// black (grey). The state symbol has the same colour.
Style prompt_state_style(const PromptState& state);
/// "◆" active, "■" cancelled and error, "◇" submitted, in the state colour.
StyledText prompt_state_symbol(const PromptState& state);
/// Active: "●" bright green for the selected item, "○" dim for the others; other states: "".
StyledText radio_symbol(const PromptState& state, bool selected);

StyledText info_symbol();     ///< "●" bright blue
StyledText warning_symbol();  ///< "▲" bright yellow
StyledText error_symbol();    ///< "■" bright red
StyledText success_symbol();  ///< "◆" bright green
StyledText step_symbol();     ///< "◇" bright green

/// The header block of a prompt: per line of `text` (split at "\n", a "\r" before it
/// dropped, no empty last line for a final "\n") the mark (the state symbol for the first
/// line, the bar "│" in the state colour after it), two blanks, the line in the state colour
/// and "\n". Empty text gives "".
std::string prompt_header_lines(const PromptState& state, std::string_view text);

/// The footer line of a prompt. Active: "└", two blanks, the message (plus the dim
/// navigation hint while a selection prompt runs on this thread), "\n". Submitted: the grey
/// bar and "\n". Cancelled: "└  Operation cancelled." in bright red. Error: "└" and the error
/// text in bright red.
std::string format_prompt_footer(const PromptState& state, std::string_view message);

/// "└", two blanks, `message`, "\n"; the mark and the message in bright red.
std::string cancel_outro_line(std::string_view message);

/// A framed note box headed by the info mark and `title` in bright blue, `message` as body.
std::string info_note(std::string_view title, std::string_view message);

/// "{spinner:.bright.cyan}", one blank when `compact` else two, then `suffix`.
std::string spinner_template(std::string_view suffix, bool compact);

inline constexpr std::string_view kProgressBarTemplate = "{msg}\n{bar:10.bright.cyan}";
inline constexpr std::string_view kProgressBarChars = "■□";
inline constexpr std::string_view kNavigationHint = "↑↓ Navigate · Enter Select";
inline constexpr std::string_view kCancelText = "Operation cancelled.";

std::string_view progress_bar_template();
std::string_view progress_bar_chars();

/// Up to `count` of `lines`, each as the bar, two blanks, the line and "\n". The bar is
/// styled in `bar_style` when `styled` is set and colour is on for standard error.
std::string bar_indented_lines(const std::vector<std::string>& lines, std::size_t count,
                               bool styled, const Style& bar_style);
/// Each piece as the bar, two blanks, the piece padded with blanks to `width` display
/// columns, a closing bar and "\n".
std::string bar_framed_lines(const std::vector<std::string>& pieces, std::size_t width,
                             const Style& bar_style);

}  // namespace theme

/// The library elements that have a plain-text substitute where the terminal does not show
/// Unicode symbols (`unicode_symbols`).
struct ThemeGlyphs {
  std::string_view bar, intro, outro, junction, rule, corner_top, corner_bottom, up, down;
  std::string_view spinner_frames[4];
};

/// Whether the terminal shows Unicode symbols: not on the Linux console (`TERM=linux`), not
/// when the locale (`LC_ALL`, else `LC_CTYPE`, else `LANG`) is set and names no UTF-8 charset.
bool unicode_symbols();
/// The glyph set for the current terminal.
const ThemeGlyphs& glyphs();
/// Overrides the Unicode decision (tests); `reset_unicode_symbols` goes back to detection.
void set_unicode_symbols(bool on);
void reset_unicode_symbols();

/// Raises the calling thread's selection-prompt depth for its lifetime: while it is above 0
/// an active prompt's footer carries the navigation hint.
class SelectPromptScope {
 public:
  SelectPromptScope();
  ~SelectPromptScope();
  SelectPromptScope(const SelectPromptScope&) = delete;
  SelectPromptScope& operator=(const SelectPromptScope&) = delete;
};

/// The calling thread's selection-prompt depth.
std::uint32_t select_prompt_depth();

/// Installs the program's prompt theme (done by `apply_no_color`). Prompts drawn before it use
/// the same theme; the call marks that start-up has chosen it.
void install_prompt_theme();
bool prompt_theme_installed();

}  // namespace ovix::cli

/*
 * Builds the text of terminal prompts, note boxes and bar-prefixed lines as strings and writes
 * nothing itself. A prompt's state picks a colour, and the header and footer paint their fixed
 * marks with it. The note box and the bar-prefixed lines take their frame characters from a glyph
 * table, chosen by a process-wide setting that is detected on first use and then kept. The footer
 * also depends on a per-thread count of live selection scopes, so the same call can give different
 * text inside and outside a scope.
 */
#include "cli/theme.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/text/ascii.hpp"
#include "cli/display_width.hpp"

namespace ovix::cli {
namespace {

constexpr Style kBrightCyan = kStderrStyle.foreground(BasicColour::Cyan, true);
constexpr Style kBrightRed = kStderrStyle.foreground(BasicColour::Red, true);
constexpr Style kBrightGreen = kStderrStyle.foreground(BasicColour::Green, true);
constexpr Style kBrightBlack = kStderrStyle.foreground(BasicColour::Black, true);
constexpr Style kBrightBlue = kStderrStyle.foreground(BasicColour::Blue, true);
constexpr Style kBrightYellow = kStderrStyle.foreground(BasicColour::Yellow, true);
constexpr Style kDimStderr = kStderrStyle.with(kDim);

// A count rather than a flag, so that the end of an inner scope leaves the outer one's hint in
// place.
thread_local std::uint32_t t_select_depth = 0;
std::atomic<bool> g_theme_installed{false};
std::atomic<int> g_unicode{-1};  // -1 detect, 0 off, 1 on

// Filled by position, in the field order of ThemeGlyphs. The fields are all string views, so a
// swapped pair would still compile; both tables must change together with the struct.
constexpr ThemeGlyphs kUnicodeGlyphs{"│", "┌", "└", "├", "─",
                                     "╮", "╯", "↑", "↓", {"◒", "◐", "◓", "◑"}};
constexpr ThemeGlyphs kAsciiGlyphs{"|", "T", "—", "+", "-",
                                   "+", "+", "^", "v", {"•", "o", "O", "0"}};

bool mentions_utf8(std::string_view value) {
  const std::string lower = base::ascii_lower(value);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool detect_unicode() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "linux") return false;
  // The first variable with a non-empty value decides alone: LC_ALL=C with LANG=en_US.UTF-8 gives
  // false. An empty value counts as unset, and with none set the answer is true.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return mentions_utf8(value);
  }
  return true;
}

}  // namespace

namespace theme {

Style prompt_state_style(const PromptState& state) {
  switch (state.kind) {
    case PromptState::Kind::Active:
      return kBrightCyan;
    case PromptState::Kind::Cancelled:
      return kBrightRed;
    case PromptState::Kind::Submitted:
      return kBrightBlack;
    case PromptState::Kind::Error:
      return kBrightRed;
  }
  return kBrightCyan;
}

StyledText prompt_state_symbol(const PromptState& state) {
  std::string_view symbol = "◆";
  switch (state.kind) {
    case PromptState::Kind::Active:
      symbol = "◆";
      break;
    case PromptState::Kind::Cancelled:
      symbol = "■";
      break;
    case PromptState::Kind::Submitted:
      symbol = "◇";
      break;
    case PromptState::Kind::Error:
      symbol = "■";
      break;
  }
  return {std::string(symbol), prompt_state_style(state)};
}

StyledText radio_symbol(const PromptState& state, bool selected) {
  if (state.kind != PromptState::Kind::Active) return {"", kStderrStyle};
  return selected ? StyledText{"●", kBrightGreen} : StyledText{"○", kDimStderr};
}

StyledText info_symbol() { return {"●", kBrightBlue}; }
StyledText warning_symbol() { return {"▲", kBrightYellow}; }
StyledText error_symbol() { return {"■", kBrightRed}; }
StyledText success_symbol() { return {"◆", kBrightGreen}; }
StyledText step_symbol() { return {"◇", kBrightGreen}; }

std::string prompt_header_lines(const PromptState& state, std::string_view text) {
  const Style colour = prompt_state_style(state);
  std::string out;
  bool first = true;
  // A final newline leaves an empty text, which ends the loop, whereas an empty line in the middle
  // still gets its bar.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The carriage return goes only when a newline followed it; on an unterminated last line it
    // stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out += first ? prompt_state_symbol(state).render() : paint_shown(colour, "│");
    out += "  ";
    out += paint_shown(colour, line);
    out += '\n';
    first = false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string format_prompt_footer(const PromptState& state, std::string_view message) {
  switch (state.kind) {
    case PromptState::Kind::Active: {
      std::string text(message);
      // The hint is painted by itself, so the message keeps its own look. With an empty message it
      // stands alone, which avoids two more blanks before it.
      if (t_select_depth > 0) {
        const std::string hint = paint_shown(kDimStderr, kNavigationHint);
        text = message.empty() ? hint : text + "  " + hint;
      }
      return paint_shown(kBrightCyan, "└") + "  " + text + "\n";
    }
    // The message is not used here, nor when cancelled; the error state shows state.error instead.
    case PromptState::Kind::Submitted:
      return paint_shown(kBrightBlack, "│") + "\n";
    case PromptState::Kind::Cancelled:
      return paint_shown(kBrightRed, "└") + "  " + paint_shown(kBrightRed, kCancelText) + "\n";
    case PromptState::Kind::Error:
      return paint_shown(kBrightRed, "└") + "  " + paint_shown(kBrightRed, state.error) + "\n";
  }
  return "\n";
}

std::string cancel_outro_line(std::string_view message) {
  return paint_shown(kBrightRed, "└") + "  " + paint_shown(kBrightRed, message) + "\n";
}

std::string info_note(std::string_view title, std::string_view message) {
  // │
  // ●  title ───────╮
  // │               │
  // │  line         │
  // │               │
  // ├───────────────╯
  const ThemeGlyphs& g = glyphs();
  std::vector<std::string> lines;
  std::size_t width = 0;
  {
    std::string_view rest = message;
    // Runs at least once, so an empty message still gives one blank body row. A final newline adds
    // an empty row, unlike in prompt_header_lines.
    while (true) {
      const std::size_t nl = rest.find('\n');
      std::string line(rest.substr(0, nl));
      width = std::max(width, display_width(line));
      lines.push_back(std::move(line));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  const std::size_t title_width = display_width(title);
  // Inner width: the body lines plus two blanks each side of the frame, at least the title.
  const std::size_t inner = std::max(width + 2, title_width + 2);
  const std::string bar = paint_shown(kBrightBlack, g.bar);
  auto rule = [&](std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += g.rule;
    return r;
  };
  std::string out;
  out += bar + "\n";
  // Since inner is at least title_width + 2, the subtraction cannot wrap and at least one rule
  // character is drawn. With one-column marks, the mark, two blanks, title, blank, rule and corner
  // add up to inner + 4 columns, the same as the framed rows below.
  out += info_symbol().render() + "  " + paint_shown(kBrightBlue, title) + " " +
         paint_shown(kBrightBlack, rule(inner - title_width - 1) + std::string(g.corner_top)) +
         "\n";
  const std::string blank = bar + std::string(inner + 2, ' ') + bar + "\n";
  out += blank;
  for (const std::string& line : lines) {
    out += bar + "  " + pad_to_width(line, inner) + bar + "\n";
  }
  out += blank;
  out += paint_shown(kBrightBlack,
                     std::string(g.junction) + rule(inner + 2) + std::string(g.corner_bottom)) +
         "\n";
  return out;
}

std::string spinner_template(std::string_view suffix, bool compact) {
  std::string out = "{spinner:.bright.cyan}";
  out += compact ? " " : "  ";
  out += suffix;
  return out;
}

std::string_view progress_bar_template() { return kProgressBarTemplate; }
std::string_view progress_bar_chars() { return kProgressBarChars; }

std::string bar_indented_lines(const std::vector<std::string>& lines, std::size_t count,
                               bool styled, const Style& bar_style) {
  const std::string_view glyph = glyphs().bar;
  const std::string bar = styled ? paint_shown(bar_style, glyph) : std::string(glyph);
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < count; ++i) {
    out += bar + "  " + lines[i] + "\n";
  }
  return out;
}

std::string bar_framed_lines(const std::vector<std::string>& pieces, std::size_t width,
                             const Style& bar_style) {
  const std::string bar = paint_shown(bar_style, glyphs().bar);
  std::string out;
  for (const std::string& piece : pieces) {
    out += bar + "  " + pad_to_width(piece, width) + bar + "\n";
  }
  return out;
}

}  // namespace theme

bool unicode_symbols() {
  // The environment is read when no answer is stored yet, and the answer is then kept; later
  // changes to TERM or the locale go unnoticed until the stored value is back at -1.
  int value = g_unicode.load();
  if (value < 0) {
    value = detect_unicode() ? 1 : 0;
    g_unicode.store(value);
  }
  return value == 1;
}

// Both tables last for the whole run, so a returned reference stays valid; after a switch it still
// refers to the table chosen earlier.
const ThemeGlyphs& glyphs() { return unicode_symbols() ? kUnicodeGlyphs : kAsciiGlyphs; }

void set_unicode_symbols(bool on) { g_unicode.store(on ? 1 : 0); }
void reset_unicode_symbols() { g_unicode.store(-1); }

SelectPromptScope::SelectPromptScope() {
  // Unsigned wrap-around would turn the count to 0 and drop the hint, so it stops at the maximum.
  if (t_select_depth < std::numeric_limits<std::uint32_t>::max()) ++t_select_depth;
}
SelectPromptScope::~SelectPromptScope() {
  if (t_select_depth > 0) --t_select_depth;
}

std::uint32_t select_prompt_depth() { return t_select_depth; }

// Sets a flag that only prompt_theme_installed reads; none of the drawing functions above look at
// it.
void install_prompt_theme() { g_theme_installed.store(true); }
bool prompt_theme_installed() { return g_theme_installed.load(); }

}  // namespace ovix::cli

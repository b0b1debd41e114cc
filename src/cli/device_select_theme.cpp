/*
 * Draws one item of the device prompt as text, either a single line or a framed card. The card is
 * built from the inside out: the hint is split and measured, the widths follow from the label, the
 * widest hint line and the terminal, then label and hint are wrapped to the inner width and padded
 * between the edges. Sizes are counted in display columns rather than bytes, so that the right
 * edge lines up for wide characters and coloured text.
 */
#include "cli/device_select_theme.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "cli/display_width.hpp"
#include "output/style.hpp"
#include "platform/console.hpp"

namespace ovix::cli {
namespace {

constexpr Style kLabelStyle = kAccentStyle.for_stderr();
constexpr Style kHintStyle = kDimStyle.for_stderr();

struct CardGlyphs {
  std::string_view edge, line, top_left, top_right, rule_left, rule_right, bottom_left,
      bottom_right;
};
const CardGlyphs& card_glyphs() {
  static constexpr CardGlyphs kUnicode{"│", "─", "╭", "╮", "├", "┤", "╰", "╯"};
  static constexpr CardGlyphs kAscii{"|", "-", "+", "+", "+", "+", "+", "+"};
  return unicode_symbols() ? kUnicode : kAscii;
}

/// The first character of `text` (one UTF-8 sequence; an invalid byte alone).
std::size_t first_char_size(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty. The high bits of that byte give
  // the length: 0xE2 starts a three-byte sequence, for example.
  const auto b = static_cast<unsigned char>(text[0]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 1;
  n = std::min(n, text.size());
  for (std::size_t i = 1; i < n; ++i) {
    // A sequence broken by a byte that does not continue it counts as one byte, so the following
    // character is not swallowed.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

/// Appends `word` to `pieces`, splitting it where it is wider than `width`.
void split_word(std::string_view word, std::size_t width, std::vector<std::string>& pieces) {
  while (display_width(word) > width) {
    std::string_view head = truncate_to_width(word, width);
    // Nothing fits when a two-column character meets a width of 1. Taking that character whole
    // keeps the loop advancing; an empty head would repeat forever.
    if (head.empty())
      head = word.substr(0, first_char_size(word));  // a character wider than the width
    pieces.emplace_back(head);
    word.remove_prefix(head.size());
  }
  // The remainder is pushed even if no split happened, so `pieces` is never empty and `wrap_line`
  // may call `back()` on it.
  pieces.emplace_back(word);
}

/// Greedy wrapping of one line: words keep the blanks between them when they share a piece;
/// the blanks at a break are dropped.
void wrap_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  std::string current;
  std::size_t current_width = 0;
  std::string_view gap;  // the blanks after the last word of `current`
  bool any = false;
  std::size_t at = line.find_first_not_of(' ');
  // A line that is empty or all blanks skips the loop and still yields one empty piece from the
  // final push.
  if (at == std::string_view::npos) at = line.size();
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    const std::size_t next = std::min(line.find_first_not_of(' ', end), line.size());
    const std::size_t w = display_width(word);
    // The gap counts towards the width only if the word joins the piece. "ab  cd" needs 2 + 2 + 2
    // = 6 columns: it stays whole at width 10, but at width 3 it breaks and the two blanks vanish.
    if (any && current_width + gap.size() + w <= width) {
      current += gap;
      current += word;
      current_width += gap.size() + w;
    } else {
      // `any` keeps the first word from pushing an empty piece ahead of itself.
      if (any) out.push_back(std::move(current));
      std::vector<std::string> pieces;
      split_word(word, width, pieces);
      // The last part stays open so that the next word can join it: "abcdefghij" at width 4 pushes
      // "abcd" and "efgh" and carries on with "ij".
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) out.push_back(std::move(pieces[i]));
      current = std::move(pieces.back());
      current_width = display_width(current);
      any = true;
    }
    gap = line.substr(end, next - end);
    at = next;
  }
  out.push_back(std::move(current));
}

}  // namespace

std::vector<std::string> wrap_to_width(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  std::vector<std::string> out;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (true) {
    const std::size_t nl = text.find('\n');
    wrap_line(text.substr(0, nl), width, out);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

CardWidths device_card_widths(std::optional<unsigned> columns, std::size_t label_width,
                              std::size_t hint_width) {
  std::size_t cols = !columns ? 79 : *columns == 0 ? 80 : *columns;
  // The three columns taken off are the prompt's bar and the two blanks after it. The floor of 5
  // keeps `outer - 4` at 1 or more, so the unsigned subtraction cannot wrap.
  const std::size_t text = std::max<std::size_t>(cols < 3 ? 0 : cols - 3, 5);
  const std::size_t need = std::max(label_width + 2, hint_width);
  // The card grows with its content from 32 columns up to 72, within the room there is. On 80
  // columns `text` is 77, and a label of 34 needs 36, giving an outer width of 40 and an inner one
  // of 36; the 4 are two edges and a blank beside each.
  const std::size_t outer =
      std::min({text, std::size_t{72}, std::max(std::min(text, std::size_t{32}), need + 4)});
  return {outer, outer - 4};
}

std::optional<unsigned> stderr_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return size.ws_col;
}

std::string DeviceSelectTheme::format_device_select_item(const PromptState& state, bool selected,
                                                         std::string_view label,
                                                         std::string_view hint) const {
  const bool ended =
      state.kind == PromptState::Kind::Cancelled || state.kind == PromptState::Kind::Submitted;
  // Items that were not chosen draw nothing once the prompt has ended, which leaves the chosen one
  // as a single line.
  if (ended && !selected) return {};
  const Style state_style = theme::prompt_state_style(state);
  const CardGlyphs& g = card_glyphs();
  const std::string bar = paint_shown(state_style, g.edge) + "  ";
  const std::string radio = theme::radio_symbol(state, selected).render();
  if (!selected || ended || (extra_item_label && *extra_item_label == label)) {
    return bar + radio + " " + std::string(label) + " \n";
  }

  std::vector<std::string> hint_lines;
  std::size_t widest = 0;
  if (!hint.empty()) {
    std::string_view rest = hint;
    if (rest.back() == '\n') rest.remove_suffix(1);
    while (true) {
      const std::size_t nl = rest.find('\n');
      hint_lines.emplace_back(rest.substr(0, nl));
      widest = std::max(widest, display_width(hint_lines.back()));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  // The outer optional says whether a size was given at all; a given but empty inner one stands
  // for an unreadable size and does not query the terminal.
  const CardWidths w =
      device_card_widths(columns ? *columns : stderr_columns(), display_width(label), widest);
  std::string horizontal;
  // Two columns are left for the corners. Adding 2 to `i` avoids subtracting from an unsigned
  // width.
  for (std::size_t i = 0; i + 2 < w.outer; ++i) horizontal += g.line;
  const auto frame = [&](std::string_view left, std::string_view right) {
    return bar + paint_shown(state_style, std::string(left) + horizontal + std::string(right)) +
           "\n";
  };
  const std::string edge = paint_shown(state_style, g.edge);
  const auto row = [&](const std::string& content) {
    const std::size_t used = display_width(content);
    // Content wider than the inner width, such as a two-column character where one column is left,
    // gets no padding instead of a huge wrapped count.
    return bar + edge + " " + content + std::string(used < w.inner ? w.inner - used : 0, ' ') +
           " " + edge + "\n";
  };

  std::string out = frame(g.top_left, g.top_right);
  const std::string prefix = radio + " ";
  const std::size_t prefix_width = display_width(prefix);
  // The room is measured from the drawn prefix because the radio mark can be empty. On 14 columns
  // the inner width is 7 and the prefix takes 2, so "abc defgh" wraps at 5.
  const std::size_t label_room =
      std::max<std::size_t>(w.inner > prefix_width ? w.inner - prefix_width : 0, 1);
  const auto pieces = wrap_to_width(label, label_room);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += row((i == 0 ? prefix : std::string("  ")) + paint_shown(kLabelStyle, pieces[i]));
  }
  if (!hint.empty()) {
    out += frame(g.rule_left, g.rule_right);
    for (const auto& line : hint_lines) {
      // Wrapping comes before painting, so each piece is styled by itself and the frame's edges
      // keep their own style.
      for (const auto& piece : wrap_to_width(line, w.inner))
        out += row(paint_shown(kHintStyle, piece));
    }
  }
  out += frame(g.bottom_left, g.bottom_right);
  return out;
}

}  // namespace ovix::cli

/*
 * Turns a style and a text into terminal escape sequences. `paint` does the writing, with
 * `append_colour` for the foreground and background, and takes a plain yes or no on colour. That
 * answer is settled before it: a style's force setting wins, and otherwise the caller's flag or
 * the stream's current setting decides. The small factories below only pair a text with a palette
 * style, so nothing is decided until the result is rendered.
 */
#include "output/style.hpp"

#include <cstdlib>

#include "base/log/style.hpp"

namespace ovix::cli {
namespace {

void append_colour(std::string& out, const Colour& colour, int base) {
  // base is 30 for the foreground, 40 for the background.
  switch (colour.kind) {
    // Normal colours add their number to the base: red (1) is 31 as foreground and 41 as
    // background. Bright ones use the 256-colour form, where 8 to 15 are the bright set: bright
    // cyan (6) is "38;5;14".
    case Colour::Kind::Basic: {
      const int n = static_cast<int>(colour.basic);
      if (colour.bright) {
        fmt::format_to(std::back_inserter(out), "\x1b[{};5;{}m", base + 8, n + 8);
      } else {
        fmt::format_to(std::back_inserter(out), "\x1b[{}m", base + n);
      }
      break;
    }
    case Colour::Kind::Index:
      fmt::format_to(std::back_inserter(out), "\x1b[{};5;{}m", base + 8, colour.index);
      break;
    case Colour::Kind::Rgb:
      fmt::format_to(std::back_inserter(out), "\x1b[{};2;{};{};{}m", base + 8, colour.r, colour.g,
                     colour.b);
      break;
  }
}

}  // namespace

std::string paint(const Style& style, std::string_view text, bool colour) {
  // An empty style must leave here, or the text would gain a reset with nothing to reset.
  if (!colour || style.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 24);
  if (style.has_fg) append_colour(out, style.fg, 30);
  if (style.has_bg) append_colour(out, style.bg, 40);
  // Bit k of the mask is written as code k + 1, so `kBold` (bit 0) gives 1 and `kStrikethrough`
  // (bit 8) gives 9. A new attribute bit needs a higher loop bound.
  for (int bit = 0; bit < 9; ++bit) {
    if (style.attributes & (1u << bit))
      fmt::format_to(std::back_inserter(out), "\x1b[{}m", bit + 1);
  }
  out.append(text);
  // The reset ends every style, so text painted inside other painted text also ends the outer
  // style at this point.
  out.append("\x1b[0m");
  return out;
}

bool style_shows(const Style& style) {
  switch (style.force) {
    case StyleForce::Always:
      return true;
    case StyleForce::Never:
      return false;
    case StyleForce::ByStream:
      break;
  }
  return colour_enabled(style.stream);
}

// The force setting replaces the argument; `style.stream` is not consulted here, unlike in
// `render()`.
std::string StyledText::render(bool colour) const {
  switch (style.force) {
    case StyleForce::Always:
      colour = true;
      break;
    case StyleForce::Never:
      colour = false;
      break;
    case StyleForce::ByStream:
      break;
  }
  return paint(style, text, colour);
}

StyledText style_bright_green_bold(std::string_view text) {
  return {std::string(text), kSuccessStyle};
}
StyledText style_bright_yellow_bold(std::string_view text) {
  return {std::string(text), kWarningStyle};
}
StyledText style_bright_red_bold(std::string_view text) { return {std::string(text), kErrorStyle}; }
StyledText style_dim(std::string_view text) { return {std::string(text), kDimStyle}; }
StyledText style_bright_cyan(std::string_view text) { return {std::string(text), kAccentStyle}; }
StyledText style_bright_cyan_bold(std::string_view text) {
  return {std::string(text), kStrongAccentStyle};
}
StyledText style_bold(std::string_view text) { return {std::string(text), Style{}.with(kBold)}; }

StyledText success_mark() { return {"✔", kSuccessStyle}; }

// The comparison is exact and case-sensitive, so "Failed" stays plain.
StyledText status_word_style(std::string_view word) {
  if (word == "ok") return {std::string(word), kSuccessStyle};
  if (word == "cancelled") return {std::string(word), kWarningStyle};
  if (word == "failed") return {std::string(word), kErrorStyle};
  return {std::string(word), kPlainStyle};
}

StyledText help_command(std::string_view text) {
  return {std::string(text), kStrongAccentStyle.forced()};
}
StyledText help_link(std::string_view text) { return {std::string(text), kLinkStyle}; }

void install_prompt_theme();  // cli/theme.cpp

void apply_no_color() {
  // This only ever switches colour off; without the request the streams keep the setting they had.
  if (base::log::no_color_requested()) {
    set_colour_enabled(Stream::Stdout, false);
    set_colour_enabled(Stream::Stderr, false);
  }
  install_prompt_theme();
}

}  // namespace ovix::cli

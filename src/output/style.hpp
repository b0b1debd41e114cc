#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "output/stream.hpp"

namespace ovix::cli {

/// The eight basic terminal colours, numbered as the terminal numbers them.
enum class BasicColour : std::uint8_t { Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

/// A foreground or background colour: basic (optionally bright), a 256-colour index or a true
/// colour.
struct Colour {
  enum class Kind : std::uint8_t { Basic, Index, Rgb };
  Kind kind = Kind::Basic;
  BasicColour basic = BasicColour::Black;
  bool bright = false;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Colour of(BasicColour c, bool bright = false) {
    Colour colour;
    colour.basic = c;
    colour.bright = bright;
    return colour;
  }
  static constexpr Colour indexed(std::uint8_t i) {
    Colour colour;
    colour.kind = Kind::Index;
    colour.index = i;
    return colour;
  }
  static constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Colour colour;
    colour.kind = Kind::Rgb;
    colour.r = r;
    colour.g = g;
    colour.b = b;
    return colour;
  }
};

/// Text attributes, written in this order.
enum Attribute : std::uint16_t {
  kBold = 1 << 0,
  kDim = 1 << 1,
  kItalic = 1 << 2,
  kUnderlined = 1 << 3,
  kBlink = 1 << 4,
  kBlinkFast = 1 << 5,
  kReverse = 1 << 6,
  kHidden = 1 << 7,
  kStrikethrough = 1 << 8,
};

/// Whether a style writes escape sequences: decided by its stream's colour setting, or forced.
enum class StyleForce : std::uint8_t { ByStream, Always, Never };

/// A text style: colours, attributes and who decides whether it shows.
struct Style {
  bool has_fg = false;
  Colour fg;
  bool has_bg = false;
  Colour bg;
  std::uint16_t attributes = 0;
  StyleForce force = StyleForce::ByStream;
  Stream stream = Stream::Stdout;

  constexpr Style foreground(BasicColour c, bool bright = false) const {
    Style s = *this;
    s.has_fg = true;
    s.fg = Colour::of(c, bright);
    return s;
  }
  constexpr Style foreground(Colour c) const {
    Style s = *this;
    s.has_fg = true;
    s.fg = c;
    return s;
  }
  constexpr Style background(Colour c) const {
    Style s = *this;
    s.has_bg = true;
    s.bg = c;
    return s;
  }
  constexpr Style with(std::uint16_t attribute) const {
    Style s = *this;
    s.attributes |= attribute;
    return s;
  }
  /// The same style decided by standard error's setting.
  constexpr Style for_stderr() const {
    Style s = *this;
    s.stream = Stream::Stderr;
    return s;
  }
  constexpr Style forced(bool on = true) const {
    Style s = *this;
    s.force = on ? StyleForce::Always : StyleForce::Never;
    return s;
  }
  /// Whether the style writes anything at all.
  constexpr bool empty() const { return !has_fg && !has_bg && attributes == 0; }
};

/// `text` wrapped in the escape sequences of `style` when `colour` is set: the foreground
/// sequence (a bright basic colour as "ESC[38;5;<n+8>m", a normal one as "ESC[3<n>m"), the
/// background sequence, one "ESC[<k>m" per attribute (bold 1, dim 2, italic 3, ...), the text,
/// and "ESC[0m" when anything was written before it. Without `colour`, the text alone.
std::string paint(const Style& style, std::string_view text, bool colour);

/// Whether `style` shows for its stream now (its force setting, else the stream's colour).
bool style_shows(const Style& style);

/// `text` painted in `style` where the style shows now (`style_shows`), else the text alone.
inline std::string paint_shown(const Style& style, std::string_view text) {
  return paint(style, text, style_shows(style));
}

/// A text and its style; formatted (fmt, `render`) with escape sequences only where the
/// style shows.
struct StyledText {
  std::string text;
  Style style;

  std::string render() const { return paint_shown(style, text); }
  /// Rendered as if written to a stream whose colour setting is `colour` (forced styles
  /// still show).
  std::string render(bool colour) const;
};

// The program's palette. Each role decides by standard output unless `for_stderr` is used.
inline constexpr Style kPlainStyle{};
/// No colour of its own, decided by standard error's setting: the base of standard error's roles.
inline constexpr Style kStderrStyle = kPlainStyle.for_stderr();
inline constexpr Style kErrorStyle = Style{}.foreground(BasicColour::Red, true).with(kBold);
inline constexpr Style kWarningStyle = Style{}.foreground(BasicColour::Yellow, true).with(kBold);
inline constexpr Style kSuccessStyle = Style{}.foreground(BasicColour::Green, true).with(kBold);
inline constexpr Style kDimStyle = Style{}.with(kDim);
inline constexpr Style kAccentStyle = Style{}.foreground(BasicColour::Cyan, true);
inline constexpr Style kStrongAccentStyle = kAccentStyle.with(kBold);
inline constexpr Style kLinkStyle = Style{}.foreground(BasicColour::Blue, true).forced();

/// Styles by their looks, as commands name them.
StyledText style_bright_green_bold(std::string_view text);
StyledText style_bright_yellow_bold(std::string_view text);
StyledText style_bright_red_bold(std::string_view text);
StyledText style_dim(std::string_view text);
StyledText style_bright_cyan(std::string_view text);
StyledText style_bright_cyan_bold(std::string_view text);
StyledText style_bold(std::string_view text);

/// The success mark "✔" in the success style.
StyledText success_mark();

/// A device operation's status word styled by value: "ok" success, "cancelled" warning,
/// "failed" error, any other word plain.
StyledText status_word_style(std::string_view word);

/// Help-text pieces: a command line (strong accent) and a documentation address (link),
/// both forced on.
StyledText help_command(std::string_view text);
StyledText help_link(std::string_view text);

/// Switches styled output off for both streams when `NO_COLOR` is set and not empty, then
/// installs the program's prompt theme. Called once at start-up, before anything is printed.
void apply_no_color();

}  // namespace ovix::cli

template <>
struct fmt::formatter<ovix::cli::StyledText> : fmt::formatter<std::string_view> {
  auto format(const ovix::cli::StyledText& styled, fmt::format_context& ctx) const {
    const std::string text = styled.render();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

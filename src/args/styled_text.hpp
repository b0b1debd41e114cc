#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ovix::cli::args {

/// The styles of the parser's help and error texts.
enum class Style : unsigned char {
  Plain,
  Heading,      ///< section headings and "Usage:": bright green, bold
  Error,        ///< "error:": red, bold
  Literal,      ///< option and command names: bright cyan, bold
  Placeholder,  ///< value names such as <PATH>: cyan
  Valid,        ///< suggested and possible values: green
  Invalid,      ///< the offending value: yellow
  Tip,          ///< the "tip:" label: green
};

/// Text made of styled runs; rendered either plain or with ANSI escapes, so one rendering serves
/// a terminal and a script alike.
class StyledText {
 public:
  StyledText& push(Style style, std::string_view text);
  StyledText& plain(std::string_view text) { return push(Style::Plain, text); }
  StyledText& append(const StyledText& other);

  /// The text without any styling.
  std::string str() const;
  /// The text with ANSI SGR escapes around every styled run.
  std::string ansi() const;
  /// `ansi()` when `color`, else `str()`.
  std::string render(bool color) const { return color ? ansi() : str(); }
  /// As `render`, with the text of every run passed through `shown` first (styling escapes are
  /// added after it, so `shown` sees only the runs' own text).
  std::string render(bool color, std::string (*shown)(std::string_view)) const;
  bool empty() const { return runs_.empty(); }

 private:
  struct Run {
    Style style;
    std::string text;
  };
  std::vector<Run> runs_;
};

/// The ANSI SGR parameters of `style` ("1;92"), empty for `Style::Plain`.
std::string_view sgr_of(Style style) noexcept;

/// Removes ANSI escape sequences (CSI ... final byte) from `text`.
std::string strip_ansi(std::string_view text);

/// Number of terminal columns `text` takes: code points, not bytes (the texts here hold no wide
/// characters).
std::size_t display_width(std::string_view text) noexcept;

}  // namespace ovix::cli::args

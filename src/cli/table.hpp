#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "output/style.hpp"

namespace ovix::cli {

enum class CellAlign : std::uint8_t { Left, Right, Center };

/// One table cell: its text (may hold line breaks) and the style it is shown in. The text is
/// made visible (`visible_text`) when the table is drawn, so device texts cannot reach the
/// terminal as escape sequences; styling comes only from `style`.
struct Cell {
  std::string text;
  Style style;
  CellAlign align = CellAlign::Left;

  Cell() = default;
  Cell(std::string_view t) : text(t) {}
  Cell(const char* t) : text(t) {}
  Cell(std::string t) : text(std::move(t)) {}
  Cell(StyledText styled) : text(std::move(styled.text)), style(styled.style) {}
  Cell aligned(CellAlign a) && {
    align = a;
    return std::move(*this);
  }
};

/// A table in the command line's one style: a light solid frame, a double rule under the
/// header, dashed inner column and row lines:
///
///   ┌──────┬─────┐
///   │ Name ┆ Age │
///   ╞══════╪═════╡
///   │ ada  ┆ 36  │
///   ├╌╌╌╌╌╌┼╌╌╌╌╌┤
///   │ bob  ┆ 7   │
///   └──────┴─────┘
///
/// Columns take their natural width while the table fits in `width` columns; otherwise the
/// widest columns are narrowed to a fair share of the space and their text wrapped at blanks
/// (a word longer than the column is broken).
class Table {
 public:
  Table& set_header(std::vector<Cell> cells);
  Table& add_row(std::vector<Cell> cells);
  /// The width the table is laid out for (the terminal's, 120 when unknown).
  Table& set_width(std::size_t width);
  /// Column `index` keeps its natural width when the table must be narrowed (never wrapped
  /// or shortened); the other columns share what is left.
  Table& keep_whole(std::size_t index);
  /// Whether cell styles write escape sequences.
  Table& set_colour(bool colour);

  std::size_t width() const { return width_; }
  bool colour() const { return colour_; }

  /// The drawn table, lines joined by "\n", without a final line break; "" when the table has
  /// neither header nor rows.
  std::string render() const;

 private:
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
  std::vector<std::size_t> whole_;
  std::size_t width_ = 120;
  bool colour_ = false;
};

/// A new empty table for standard output: laid out for the terminal's width (120 when it is
/// unknown or standard output is no terminal), styles shown only where standard output has
/// colour (`NO_COLOR` and redirection switch them off).
Table new_table();

/// A cell holding a status word, coloured by the word (exact match): green for "ok",
/// "up to date", "completed", "PASS", "COMPLETE", "reachable"; yellow for "skipped",
/// "update available", "ahead", "unknown", "partial", "interrupted", "recording",
/// "INDETERMINATE", "UNSUPPORTED", "NOT_RUN", "busy", "unroutable", "unprobed"; red for
/// "failed", "FAIL", "offline", "conflict"; no colour for any other word.
Cell status_cell(std::string_view word);

}  // namespace ovix::cli

#include "cli/table.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/log/style.hpp"
#include "cli/display_width.hpp"
#include "output/stream.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli {
namespace {

constexpr std::size_t kDefaultWidth = 120;

// The border set, as its 19 roles.
struct Borders {
  std::string_view left = "│", right = "│", top = "─", bottom = "─";
  std::string_view header_left = "╞", header_line = "═", header_cross = "╪", header_right = "╡";
  std::string_view vertical = "┆", horizontal = "╌", cross = "┼";
  std::string_view row_left = "├", row_right = "┤", top_cross = "┬", bottom_cross = "┴";
  std::string_view top_left = "┌", top_right = "┐", bottom_left = "└", bottom_right = "┘";
};
constexpr Borders kBorders{};

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Wraps one line to `width` columns at blanks; a word wider than the column is broken after
// a dot, slash or colon where one fits, else by character.
void wrap_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  if (display_width(line) <= width) {
    out.emplace_back(line);
    return;
  }
  std::string current;
  std::size_t current_width = 0;
  auto flush = [&] {
    out.push_back(current);
    current.clear();
    current_width = 0;
  };
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    std::size_t word_width = display_width(word);
    if (current_width > 0 && current_width + 1 + word_width <= width) {
      current += ' ';
      current += word;
      current_width += 1 + word_width;
      continue;
    }
    if (current_width > 0) flush();
    while (word_width > width) {
      std::string_view piece = truncate_to_width(word, width);
      if (piece.empty()) piece = word.substr(0, 1);  // a character wider than the column
      // Within a word, the last dot, slash or colon that fits ends the piece (an address keeps
      // its groups and port whole, a path its folders); a word without one is cut by character.
      if (const std::size_t boundary = piece.find_last_of("./:");
          boundary != std::string_view::npos) {
        piece = piece.substr(0, boundary + 1);
      }
      out.emplace_back(piece);
      word.remove_prefix(piece.size());
      word_width = display_width(word);
    }
    current = std::string(word);
    current_width = word_width;
  }
  if (current_width > 0 || out.empty()) flush();
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Blanks before and after a text of display width `have` in a column of `width`.
std::pair<std::size_t, std::size_t> gaps(std::size_t have, std::size_t width, CellAlign align) {
  const std::size_t gap = have < width ? width - have : 0;
  switch (align) {
    case CellAlign::Left:
      return {0, gap};
    case CellAlign::Right:
      return {gap, 0};
    case CellAlign::Center:
      return {gap / 2, gap - gap / 2};
  }
  return {0, gap};
}

// Column content widths for a table of natural widths `natural` in `width` columns. No column
// is made narrower than `least` (its header's longest word, or its natural width when less):
// a column wider than its own least and not kept whole gives the room, the one with most to
// spare first; when none can, the table is wider than `width` rather than wrap a header
// letter by letter.
std::vector<std::size_t> arrange(const std::vector<std::size_t>& natural, std::size_t width,
                                 const std::vector<std::size_t>& whole,
                                 const std::vector<std::size_t>& least) {
  const std::size_t n = natural.size();
  const std::size_t chrome = (n + 1) + 2 * n;  // borders and one blank each side of a cell
  const std::size_t available = width > chrome + n ? width - chrome : n;
  std::size_t total = 0;
  for (const std::size_t w : natural) total += w;
  if (total <= available) return natural;

  std::vector<std::size_t> result(n, 0);
  std::vector<bool> fixed(n, false);
  std::size_t remaining = available;
  std::size_t open = n;
  for (const std::size_t i : whole) {
    if (i >= n || fixed[i]) continue;
    fixed[i] = true;
    result[i] = natural[i];
    remaining -= std::min(remaining, natural[i]);
    --open;
  }
  bool changed = true;
  while (changed && open > 0) {
    changed = false;
    const std::size_t share = remaining / open;
    for (std::size_t i = 0; i < n; ++i) {
      if (!fixed[i] && natural[i] <= share) {
        fixed[i] = true;
        result[i] = natural[i];
        remaining -= natural[i];
        --open;
        changed = true;
      }
    }
  }
  if (open > 0) {
    const std::size_t share = remaining / open;
    std::size_t extra = remaining % open;
    for (std::size_t i = 0; i < n; ++i) {
      if (fixed[i]) continue;
      result[i] = std::max<std::size_t>(1, share + (extra > 0 ? 1 : 0));
      if (extra > 0) --extra;
    }
  }
  std::vector<bool> kept(n, false);
  for (const std::size_t i : whole) {
    if (i < n) kept[i] = true;
  }
  auto floor_of = [&](std::size_t i) { return std::min(natural[i], least[i]); };
  for (std::size_t i = 0; i < n; ++i) {
    while (result[i] < floor_of(i)) {
      std::size_t giver = n;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i || kept[j] || result[j] <= std::max<std::size_t>(1, floor_of(j))) continue;
        if (giver == n || result[j] - floor_of(j) > result[giver] - floor_of(giver)) giver = j;
      }
      if (giver == n) {
        result[i] = floor_of(i);
        break;
      }
      --result[giver];
      ++result[i];
    }
  }
  return result;
}

// The visible lines of a cell's text (device texts made visible, split at line breaks).
std::vector<std::string> cell_lines(const Cell& cell) {
  return split_lines(visible_text(cell.text));
}

// The natural width of each of `columns` columns: the widest visible line of its cells in the
// header and every row, 1 at the least.
std::vector<std::size_t> natural_widths(const std::vector<Cell>& header,
                                        const std::vector<std::vector<Cell>>& rows,
                                        std::size_t columns) {
  std::vector<std::size_t> natural(columns, 1);
  auto measure = [&](const std::vector<Cell>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      for (const std::string& line : cell_lines(row[i])) {
        natural[i] = std::max(natural[i], display_width(line));
      }
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  return natural;
}

// The width below which each of `columns` columns is not narrowed: the longest word of its
// header cell, 1 at the least.
std::vector<std::size_t> header_word_widths(const std::vector<Cell>& header, std::size_t columns) {
  std::vector<std::size_t> least(columns, 1);
  for (std::size_t i = 0; i < header.size(); ++i) {
    for (const std::string& line : cell_lines(header[i])) {
      std::string_view rest = line;
      while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        least[i] = std::max(least[i], display_width(rest.substr(0, space)));
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      }
    }
  }
  return least;
}

// A horizontal line across columns of content widths `widths`: `left`, then `line` over each
// column and its two blanks, `cross` between columns, `right`.
std::string rule(const std::vector<std::size_t>& widths, std::string_view left,
                 std::string_view line, std::string_view cross, std::string_view right) {
  std::string out(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    out += repeat(line, widths[i] + 2);
    out += i + 1 < widths.size() ? cross : right;
  }
  return out;
}

// Each column's lines of `row`: its cell's lines wrapped to the column's width (none for a
// cell the row lacks).
std::vector<std::vector<std::string>> wrap_cells(const std::vector<Cell>& row,
                                                 const std::vector<std::size_t>& widths) {
  std::vector<std::vector<std::string>> wrapped(widths.size());
  for (std::size_t i = 0; i < widths.size() && i < row.size(); ++i) {
    for (const std::string& line : cell_lines(row[i])) wrap_line(line, widths[i], wrapped[i]);
  }
  return wrapped;
}

// Appends one line of text of `cell` (none for a missing cell: blank, left aligned) to `line`:
// a blank, the text aligned in `width` columns, a blank. The style shows where it is forced on,
// or where `colour` is and it is not forced off; padding is never styled.
void append_cell_text(std::string& line, const Cell* cell, const std::string& text,
                      std::size_t width, bool colour) {
  const auto [before, after] =
      gaps(display_width(text), width, cell ? cell->align : CellAlign::Left);
  line += ' ';
  line.append(before, ' ');
  if (cell && !text.empty()) {
    const bool show = cell->style.force == StyleForce::Always ||
                      (colour && cell->style.force != StyleForce::Never);
    line += paint(cell->style, text, show);
  } else {
    line += text;
  }
  line.append(after, ' ');
  line += ' ';
}

// Appends the lines of `row` to `out`: as many as its tallest wrapped cell, at least one.
void draw_row(const std::vector<Cell>& row, const std::vector<std::size_t>& widths, bool colour,
              std::vector<std::string>& out) {
  const std::vector<std::vector<std::string>> wrapped = wrap_cells(row, widths);
  std::size_t height = 1;
  for (const auto& lines : wrapped) height = std::max(height, lines.size());
  for (std::size_t l = 0; l < height; ++l) {
    std::string line(kBorders.left);
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const Cell* cell = i < row.size() ? &row[i] : nullptr;
      append_cell_text(line, cell, l < wrapped[i].size() ? wrapped[i][l] : "", widths[i], colour);
      line += i + 1 < widths.size() ? kBorders.vertical : kBorders.right;
    }
    out.push_back(std::move(line));
  }
}

// The lines joined by "\n", without a final line break.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Table& Table::set_header(std::vector<Cell> cells) {
  header_ = std::move(cells);
  return *this;
}

Table& Table::keep_whole(std::size_t index) {
  whole_.push_back(index);
  return *this;
}

Table& Table::add_row(std::vector<Cell> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

Table& Table::set_width(std::size_t width) {
  width_ = width;
  return *this;
}

Table& Table::set_colour(bool colour) {
  colour_ = colour;
  return *this;
}

std::string Table::render() const {
  std::size_t columns = header_.size();
  for (const auto& row : rows_) columns = std::max(columns, row.size());
  if (columns == 0) return "";
  const std::vector<std::size_t> widths = arrange(natural_widths(header_, rows_, columns), width_,
                                                  whole_, header_word_widths(header_, columns));

  std::vector<std::string> lines;
  lines.push_back(
      rule(widths, kBorders.top_left, kBorders.top, kBorders.top_cross, kBorders.top_right));
  if (!header_.empty()) {
    draw_row(header_, widths, colour_, lines);
    lines.push_back(rule(widths, kBorders.header_left, kBorders.header_line, kBorders.header_cross,
                         kBorders.header_right));
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) {
      lines.push_back(
          rule(widths, kBorders.row_left, kBorders.horizontal, kBorders.cross, kBorders.row_right));
    }
    draw_row(rows_[r], widths, colour_, lines);
  }
  lines.push_back(rule(widths, kBorders.bottom_left, kBorders.bottom, kBorders.bottom_cross,
                       kBorders.bottom_right));
  return join_lines(lines);
}

Table new_table() {
  Table table;
  // NO_COLOR switches styling off; the table still fits the terminal it is shown on.
  const bool terminal = is_terminal(Stream::Stdout);
  const unsigned width = terminal ? terminal_width(Stream::Stdout) : 0;
  table.set_width(width > 0 ? width : kDefaultWidth);
  table.set_colour(terminal && !base::log::no_color_requested() && colour_enabled(Stream::Stdout));
  return table;
}

Cell status_cell(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kGreen = {"ok",   "up to date", "completed",
                                                             "PASS", "COMPLETE",   "reachable"};
  static constexpr std::array<std::string_view, 13> kYellow = {
      "skipped",     "update available", "ahead",         "unknown",     "partial",
      "interrupted", "recording",        "INDETERMINATE", "UNSUPPORTED", "NOT_RUN",
      "busy",        "unroutable",       "unprobed"};
  static constexpr std::array<std::string_view, 4> kRed = {"failed", "FAIL", "offline", "conflict"};
  Cell cell{std::string(word)};
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
  };
  if (in(kGreen)) {
    cell.style = Style{}.foreground(BasicColour::Green);
  } else if (in(kYellow)) {
    cell.style = Style{}.foreground(BasicColour::Yellow);
  } else if (in(kRed)) {
    cell.style = Style{}.foreground(BasicColour::Red);
  }
  return cell;
}

}  // namespace ovix::cli

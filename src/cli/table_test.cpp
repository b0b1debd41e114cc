/*
 * Checks the table drawing through its public functions by building small tables and comparing the
 * rendered text, mostly as whole frames, so a change to a border, a blank or a wrap point shows up
 * at once. The setters may be called in any order before `render`, which works out the widths
 * afresh from the stored cells. Where exact text would say too little, helpers cut the drawn lines
 * back into cells, relying on three-byte borders and one blank each side. The last tests leave the
 * drawing and check the colours chosen by status word and the defaults taken from standard output.
 */
#include "cli/table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/display_width.hpp"
#include "output/stream.hpp"
#include "support/env.hpp"

namespace ovix::cli {
namespace {

// Shared by the plain and the coloured test, so both draw the same cells. The header cells are
// bold, but a new `Table` has colour off and the style stays hidden until `set_colour(true)`.
Table resources_table(std::size_t width) {
  Table table;
  table.set_width(width);
  table.set_header({style_bold("Param (path)"), style_bold("GET"), style_bold("SET")});
  table.add_row({"sensor.gain", "✓", ""});
  table.add_row({"network.ip_address", "✓", "✓"});
  return table;
}

TEST(Table, DrawsTheFrameHeaderRuleAndDashedInnerLines) {
  EXPECT_EQ(resources_table(120).render(),
            "┌────────────────────┬─────┬─────┐\n"
            "│ Param (path)       ┆ GET ┆ SET │\n"
            "╞════════════════════╪═════╪═════╡\n"
            "│ sensor.gain        ┆ ✓   ┆     │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌╌┼╌╌╌╌╌┤\n"
            "│ network.ip_address ┆ ✓   ┆ ✓   │\n"
            "└────────────────────┴─────┴─────┘");
}

// The first column is 18 wide (`network.ip_address`) and the title 12, so 6 blanks of padding and
// the cell's own blank follow the reset sequence, 7 in all. The width is measured on the unpainted
// text; counting the escape bytes would shift the borders.
TEST(Table, StylesShowOnlyWithColourAndNeverInThePadding) {
  Table table = resources_table(120);
  table.set_colour(true);
  const std::string text = table.render();
  EXPECT_NE(text.find("│ \x1b[1mParam (path)\x1b[0m       ┆ \x1b[1mGET\x1b[0m ┆"),
            std::string::npos)
      << text;
}

// Two columns cost 7 for borders and blanks, leaving 23 of 30. Version (7) is within the even
// share of 11 and keeps its width, so Notes, 47 wide by nature, gets the other 16. "Faster boot
// and" takes 15, and adding " a" would make 17, hence the break there.
TEST(Table, NarrowWidthWrapsTheWidestColumn) {
  Table table;
  table.set_width(30);
  table.set_header({"Version", "Notes"});
  table.add_row({"1.2.0", "Faster boot and a fix for the joint limit check"});
  const std::string rendered = table.render();
  EXPECT_EQ(rendered,
            "┌─────────┬──────────────────┐\n"
            "│ Version ┆ Notes            │\n"
            "╞═════════╪══════════════════╡\n"
            "│ 1.2.0   ┆ Faster boot and  │\n"
            "│         ┆ a fix for the    │\n"
            "│         ┆ joint limit      │\n"
            "│         ┆ check            │\n"
            "└─────────┴──────────────────┘");
  // Every line fills the width set, no more.
  std::size_t start = 0;
  while (start <= rendered.size()) {
    // The last line has no line break after it, so `find` gives npos and `min` turns that into the
    // text's end. `start` then passes the size and the loop stops.
    const std::size_t end = std::min(rendered.find('\n', start), rendered.size());
    EXPECT_EQ(display_width(std::string_view(rendered).substr(start, end - start)), 30u);
    start = end + 1;
  }
}

// The kept column takes its 16 out of the 23 available and leaves 7 for Address, which is also the
// width of that title. No seven-column piece holds two address groups with their dots, so each
// group gets its own line.
TEST(Table, WholeColumnsAreNeverNarrowed) {
  Table table;
  table.set_width(30);
  table.set_header({"SN", "Address"});
  table.add_row({"ZH2K000000000001", "udp://192.168.100.200:7400"});
  table.keep_whole(0);
  EXPECT_EQ(table.render(),
            "┌──────────────────┬─────────┐\n"
            "│ SN               ┆ Address │\n"
            "╞══════════════════╪═════════╡\n"
            "│ ZH2K000000000001 ┆ udp://  │\n"
            "│                  ┆ 192.    │\n"
            "│                  ┆ 168.    │\n"
            "│                  ┆ 100.    │\n"
            "│                  ┆ 200:    │\n"
            "│                  ┆ 7400    │\n"
            "└──────────────────┴─────────┘");
}

// The first line of each header cell: the text between the border and the first rule.
std::vector<std::string> header_cells(const std::string& rendered) {
  // The first line is the top rule, so the header's text starts after the first line break.
  const std::size_t start = rendered.find('\n') + 1;
  std::string line = rendered.substr(start, rendered.find('\n', start) - start);
  std::vector<std::string> cells;
  // Both borders are three bytes; the line starts with one.
  for (std::size_t at = 3; at < line.size();) {
    // Cells end at a dashed inner line or, for the last one, at the solid right border, whichever
    // comes first. An absent separator gives npos, the largest value, so `min` ignores it.
    const std::size_t next = std::min(line.find("\u2506", at), line.find("\u2502", at));
    if (next == std::string::npos) break;
    std::string cell = line.substr(at, next - at);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    cells.push_back(cell);
    at = next + 3;
  }
  return cells;
}

// The floor of a column is its header's longest word, or its natural width if that is less. In the
// device list the two kept columns use up all 21 columns available; the other four start at 1,
// find no giver and are raised to 10, 7, 8 and 6, so the table is 77 wide instead of 40. In the
// upgrade check at 40, SN gives its spare columns first, yet the floors add up to 27 against 24
// available, which makes 43.
TEST(Table, NoColumnIsNarrowerThanItsHeadersLongestWord) {
  struct Case {
    const char* name;
    std::vector<Cell> header;
    std::vector<Cell> row;
    std::vector<std::size_t> whole;
    std::size_t width;
    bool fits;  // whether the floors leave the table within the width
  };
  const Case cases[] = {
      // The device list: serial number and type kept whole take most of the room.
      {"device list",
       {"SN", "Device Type", "Handedness", "Address", "Firmware", "Status"},
       {"ZH2K000000000001", "ovix_hand_2", "right", "udp://127.0.0.1:35885", "0.13.0", "online"},
       {0, 1},
       40,
       false},
      // The update check: the long serial number gives room to the narrow columns.
      {"upgrade check",
       {"SN", "Device Type", "Current", "Latest", "Status"},
       {"ZH2K000000000001", "ovix_hand_2", "0.11.0", "0.13.0", "update available"},
       {},
       40,
       false},
      {"upgrade check, 60 columns",
       {"SN", "Device Type", "Current", "Latest", "Status"},
       {"ZH2K000000000001", "ovix_hand_2", "0.11.0", "0.13.0", "update available"},
       {},
       60,
       true},
      {"one wide value", {"Key", "Value"}, {"k", std::string(200, 'v')}, {}, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    table.set_width(c.width);
    table.set_header(c.header);
    table.add_row(c.row);
    for (const std::size_t i : c.whole) table.keep_whole(i);
    const std::string rendered = table.render();
    // Each header's first word stands whole on the header's first line.
    const std::vector<std::string> cells = header_cells(rendered);
    // Must stop the test on a mismatch, because the loop below uses the index of a drawn cell to
    // read `c.header`.
    ASSERT_EQ(cells.size(), c.header.size()) << rendered;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string& title = c.header[i].text;
      // For a title without a blank, `find` gives npos and `substr` compares the whole title.
      EXPECT_EQ(cells[i].substr(0, title.find(' ')), title.substr(0, title.find(' '))) << rendered;
    }
    // The top rule spans all columns, so its width is the table's.
    const std::size_t widest = display_width(rendered.substr(0, rendered.find('\n')));
    if (c.fits) {
      EXPECT_EQ(widest, c.width) << rendered;
    } else {
      EXPECT_GE(widest, c.width) << rendered;
    }
  }
}

// With no header the floor is 1, so the column gets just the width asked for. "sensor.gain and
// more" at 8 is first cut to "sensor.g", then back to "sensor."; the left-over "gain" stays open
// and takes in "and" to fill exactly 8.
TEST(Table, LongWordsBreakAfterDotsSlashesAndColonsBeforeCharacters) {
  struct Case {
    const char* text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"127.0.0.1:49930", 10, {"127.0.0.1:", "49930"}},
      {"127.0.0.1:49930", 8, {"127.0.0.", "1:49930"}},
      {"udp://127.0.0.1:49930", 16, {"udp://127.0.0.1:", "49930"}},
      {"logs/2026/run-0001.mcap", 12, {"logs/2026/", "run-0001.", "mcap"}},
      {"sensor.gain and more", 8, {"sensor.", "gain and", "more"}},
      {"0123456789abcdefghij", 9, {"012345678", "9abcdefgh", "ij"}},  // no boundary: by character
      {"a.0123456789", 5, {"a.", "01234", "56789"}},
  };
  for (const Case& c : cases) {
    Table table;
    table.set_width(c.width + 4);  // one column: two borders and a blank each side
    table.add_row({c.text});
    const std::string rendered = table.render();
    std::vector<std::string> cells;
    std::size_t start = rendered.find('\n') + 1;
    while (true) {
      const std::size_t end = rendered.find('\n', start);
      if (end == std::string::npos) break;  // the bottom rule
      std::string line = rendered.substr(start, end - start);
      // Takes four bytes off each end, a three-byte border and its blank. Counting characters
      // instead of bytes would leave part of a border behind.
      line = line.substr(std::string("│ ").size(), line.size() - std::string("│ ").size() * 2);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      cells.push_back(line);
      start = end + 1;
    }
    EXPECT_EQ(cells, c.lines) << c.text << "\n" << rendered;
  }
}

// The header's two characters take two columns each, so the first column is 4 wide and the second
// gets the other 9 of 13. The row is as tall as its tallest cell, three lines, and the shorter
// cell is filled with blanks.
TEST(Table, WideCharactersMultiLineCellsAndLongWords) {
  Table table;
  table.set_width(20);
  table.set_header({"名前", "x"});
  table.add_row({"ab\ncd", "0123456789abcdefghij"});
  EXPECT_EQ(table.render(),
            "┌──────┬───────────┐\n"
            "│ 名前 ┆ x         │\n"
            "╞══════╪═══════════╡\n"
            "│ ab   ┆ 012345678 │\n"
            "│ cd   ┆ 9abcdefgh │\n"
            "│      ┆ ij        │\n"
            "└──────┴───────────┘");
}

// The escape byte is drawn as the four characters `\x1b`, and the column is measured after that
// change: 10 wide, not 7. The column count comes from the longest row, so the one-cell row still
// gets a second, blank cell.
TEST(Table, DeviceTextIsMadeVisibleAndMissingCellsAreBlank) {
  Table table;
  table.add_row({"SN\x1b[2J1", "ok"});
  table.add_row({"x"});
  EXPECT_EQ(table.render(),
            "┌────────────┬────┐\n"
            "│ SN\\x1b[2J1 ┆ ok │\n"
            "├╌╌╌╌╌╌╌╌╌╌╌╌┼╌╌╌╌┤\n"
            "│ x          ┆    │\n"
            "└────────────┴────┘");
  EXPECT_EQ(Table().render(), "");
}

// Alignment belongs to the cell, not the column: "7" gets its 3 spare blanks in front while "1234"
// below sets the width.
TEST(Table, RightAlignedCells) {
  Table table;
  table.add_row({Cell("7").aligned(CellAlign::Right), "a"});
  table.add_row({"1234", "b"});
  EXPECT_EQ(table.render(),
            "┌──────┬───┐\n"
            "│    7 ┆ a │\n"
            "├╌╌╌╌╌╌┼╌╌╌┤\n"
            "│ 1234 ┆ b │\n"
            "└──────┴───┘");
}

// A centred cell takes the odd blank after its text; a style forced on shows in a table
// without colour and one forced off stays plain in a table with colour, neither in the
// padding nor on a blank line of a wrapped row.
TEST(Table, CentredCellsAndForcedStyles) {
  const Style red = Style{}.foreground(BasicColour::Red);
  for (const bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "no colour");
    Table table;
    table.set_colour(colour);
    table.set_header({"Name", "Mark"});
    // "ab" in 4 columns has an even gap, one blank each side; "off" in the next row has a gap of
    // 1, which goes after it.
    table.add_row({Cell("ab").aligned(CellAlign::Center), Cell(StyledText{"on", red.forced()})});
    table.add_row({"x\ny", Cell(StyledText{"off", red.forced(false)}).aligned(CellAlign::Center)});
    // One expected text serves both passes, since a forced style overrides the table's colour
    // setting and the other cells have no style.
    EXPECT_EQ(table.render(),
              "┌──────┬──────┐\n"
              "│ Name ┆ Mark │\n"
              "╞══════╪══════╡\n"
              "│  ab  ┆ \x1b[31mon\x1b[0m   │\n"
              "├╌╌╌╌╌╌┼╌╌╌╌╌╌┤\n"
              "│ x    ┆ off  │\n"
              "│ y    ┆      │\n"
              "└──────┴──────┘");
  }
}

// Painting with `true` leaves the table's colour setting out of it, so a word that comes back
// plain, such as "fail" or "Up to date", matched no list.
TEST(Table, StatusCellsAreColouredByExactWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok", "\x1b[32mok\x1b[0m"},
      {"up to date", "\x1b[32mup to date\x1b[0m"},
      {"Up to date", "Up to date"},
      {"reachable", "\x1b[32mreachable\x1b[0m"},
      {"unprobed", "\x1b[33munprobed\x1b[0m"},
      {"NOT_RUN", "\x1b[33mNOT_RUN\x1b[0m"},
      {"update available", "\x1b[33mupdate available\x1b[0m"},
      {"conflict", "\x1b[31mconflict\x1b[0m"},
      {"FAIL", "\x1b[31mFAIL\x1b[0m"},
      {"fail", "fail"},
  };
  for (const auto& [word, expected] : cases) {
    const Cell cell = status_cell(word);
    EXPECT_EQ(paint(cell.style, cell.text, true), expected) << word;
  }
}

// Each capture sits in its own block, so it ends before the next one is set up on the same stream.
TEST(Table, NewTableFollowsStandardOutput) {
  test::ScopedEnv env("NO_COLOR", std::nullopt);
  std::string sink;
  {
    StreamCapture pipe(Stream::Stdout, sink, false, false);
    const Table table = new_table();
    EXPECT_EQ(table.width(), 120u);
  }
  {
    StreamCapture terminal(Stream::Stdout, sink, true, true, 80);
    EXPECT_EQ(new_table().width(), 80u);
  }
  {
    // A reported width of 0 means unknown and falls back to the default of 120.
    StreamCapture unknown_width(Stream::Stdout, sink, true, false, 0);
    EXPECT_EQ(new_table().width(), 120u);
  }
  {
    StreamCapture terminal(Stream::Stdout, sink, true, true, 80);
    EXPECT_TRUE(new_table().colour());
  }
  {
    // NO_COLOR takes the styling away, not the terminal's width.
    env.set("NO_COLOR", "1");
    StreamCapture terminal(Stream::Stdout, sink, true, true, 80);
    EXPECT_EQ(new_table().width(), 80u);
    EXPECT_FALSE(new_table().colour());
  }
}

}  // namespace
}  // namespace ovix::cli

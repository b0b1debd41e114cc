// The device selection card: its widths on terminals of every size, the lines it draws in each
// prompt state, the extra item, and the ASCII frame. Colour is off (no terminal in tests).
#include "cli/device_select_theme.hpp"

#include <gtest/gtest.h>

#include "cli/display_width.hpp"

namespace ovix::cli {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "every line ends in a line feed";
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(DeviceSelectCard, Widths) {
  const struct {
    const char* name;
    std::optional<unsigned> columns;
    std::size_t label, hint;
    std::size_t outer, inner;
  } cases[] = {
      {"80 columns, short label, no hint", 80, 5, 0, 32, 28},
      {"a 100-column hint on 80 columns", 80, 5, 100, 72, 68},
      {"a label that needs 40 columns", 80, 34, 0, 40, 36},
      {"10 columns", 10, 5, 0, 7, 3},
      {"4 columns", 4, 5, 0, 5, 1},
      {"2 columns (less than 3)", 2, 5, 0, 5, 1},
      {"a size that cannot be read counts as 79", std::nullopt, 100, 0, 72, 68},
      {"unreadable, short label", std::nullopt, 5, 0, 32, 28},
      {"a reported 0 counts as 80", 0u, 200, 0, 72, 68},
      {"40 columns", 40, 5, 0, 32, 28},
      {"30 columns: the card takes the whole text width", 30, 5, 0, 27, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CardWidths w = device_card_widths(c.columns, c.label, c.hint);
    EXPECT_EQ(w.outer, c.outer);
    EXPECT_EQ(w.inner, c.inner);
  }
}

TEST(DeviceSelectCard, Wrapping) {
  const struct {
    std::string text;
    std::size_t width;
    std::vector<std::string> pieces;
  } cases[] = {
      {"one two three", 7, {"one two", "three"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a\nb\n", 10, {"a", "b"}},
      {"", 5, {""}},
      {"ab  cd", 10, {"ab  cd"}},
      {"ab  cd", 3, {"ab", "cd"}},
      {"äöü xy", 3, {"äöü", "xy"}},
      {"x", 0, {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_to_width(c.text, c.width), c.pieces) << c.text;
}

TEST(DeviceSelectCard, Drawing) {
  set_unicode_symbols(true);
  DeviceSelectTheme look;
  look.columns = std::optional<unsigned>(80);
  const std::string card = look.format_device_select_item(
      PromptState::active(), true, "ZG1K1  ovix_glove", "Transport: udp\nAddress: 127.0.0.1:5000");
  const auto lines = lines_of(card);
  ASSERT_EQ(lines.size(), 6u) << card;
  EXPECT_EQ(
      lines[0], "│  ╭" + std::string() + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "─";
        return s;
      }() + "╮");
  EXPECT_EQ(lines[1], "│  │ ● ZG1K1  ovix_glove          │");
  EXPECT_TRUE(lines[2].starts_with("│  ├─")) << lines[2];
  EXPECT_EQ(lines[3], "│  │ Transport: udp               │");
  EXPECT_EQ(lines[4], "│  │ Address: 127.0.0.1:5000      │");
  EXPECT_TRUE(lines[5].starts_with("│  ╰─") && lines[5].ends_with("╯")) << lines[5];
  for (const auto& line : lines) EXPECT_EQ(display_width(line), 35u) << line;  // bar, 2 blanks, 32

  // No hint: no rule line.
  EXPECT_EQ(
      lines_of(look.format_device_select_item(PromptState::active(), true, "ZG1K1", "")).size(),
      3u);
  // In the error state the radio mark is empty: one blank before the label.
  const auto failed =
      lines_of(look.format_device_select_item(PromptState::failed("x"), true, "ZG1K1", ""));
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[1], "│  │  ZG1K1                       │");
  // A label wider than the card wraps, later pieces after two blanks.
  look.columns = std::optional<unsigned>(14);
  const auto narrow =
      lines_of(look.format_device_select_item(PromptState::active(), true, "abc defgh", ""));
  ASSERT_EQ(narrow.size(), 4u) << narrow.size();
  EXPECT_EQ(narrow[1], "│  │ ● abc   │");
  EXPECT_EQ(narrow[2], "│  │   defgh │");

  // Single lines: an item not under the cursor, the extra item, and the chosen item once the
  // prompt ended; the others give nothing then.
  look.extra_item_label = "Exit";
  EXPECT_EQ(look.format_device_select_item(PromptState::active(), false, "ZG1K1", "hint"),
            "│  ○ ZG1K1 \n");
  EXPECT_EQ(look.format_device_select_item(PromptState::active(), true, "Exit", "hint"),
            "│  ● Exit \n");
  EXPECT_EQ(look.format_device_select_item(PromptState::submitted(), true, "ZG1K1", "hint"),
            "│   ZG1K1 \n");
  EXPECT_EQ(look.format_device_select_item(PromptState::submitted(), false, "ZG1K1", "hint"), "");
  EXPECT_EQ(look.format_device_select_item(PromptState::cancelled(), false, "ZG1K1", "hint"), "");

  // Without Unicode the frame is drawn with "+", "-" and "|".
  set_unicode_symbols(false);
  look.columns = std::optional<unsigned>(80);
  const auto plain =
      lines_of(look.format_device_select_item(PromptState::active(), true, "ZG1K1", "a"));
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[0], "|  +------------------------------+");
  EXPECT_TRUE(plain[1].starts_with("|  | ")) << plain[1];
  EXPECT_EQ(plain[2], "|  +------------------------------+");
  EXPECT_EQ(plain[3], "|  | a                            |");
  reset_unicode_symbols();
}

}  // namespace
}  // namespace ovix::cli

#pragma once

// The look of the device selection prompt: the item under the cursor is a framed card with the
// device's label and, under a rule, its details; every other item, and every item once the
// prompt has ended, is one line. `select_device` installs it for its prompt and puts the
// program's own look back afterwards.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/theme.hpp"

namespace ovix::cli {

/// `text` broken into pieces of at most `width` display columns: line feeds always break,
/// lines break at blanks, a word wider than `width` is split. A final line feed gives no empty
/// last piece; an empty text gives one empty piece.
std::vector<std::string> wrap_to_width(std::string_view text, std::size_t width);

/// The card's outer width and its inner (text) width for a terminal of `columns` (none: its
/// size could not be read, taken as 79; 0 is taken as 80), a label `label_width` columns wide
/// and a widest hint line of `hint_width` columns.
struct CardWidths {
  std::size_t outer = 0;
  std::size_t inner = 0;
};
CardWidths device_card_widths(std::optional<unsigned> columns, std::size_t label_width,
                              std::size_t hint_width);

/// The column count of the terminal on standard error as its size query reports it (0 kept);
/// none when it cannot be read.
std::optional<unsigned> stderr_columns();

struct DeviceSelectTheme {
  /// The label of the prompt's extra item that is not a device ("Exit"), drawn as one line.
  std::optional<std::string> extra_item_label;
  /// The terminal's columns as reported; unset: asked of standard error at each drawing.
  std::optional<std::optional<unsigned>> columns;

  /// The item's lines, each ending in a line feed (see the rules above).
  std::string format_device_select_item(const PromptState& state, bool selected,
                                        std::string_view label, std::string_view hint) const;
};

}  // namespace ovix::cli

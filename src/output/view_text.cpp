/*
 * Builds the result texts by placing the caller's strings in fixed layouts. Styled pieces are
 * rendered while formatting, so the returned string already holds any escape sequences, as
 * standard output's colour setting was at the call.
 */
#include "output/view_text.hpp"

#include <fmt/format.h>

#include "output/style.hpp"
#include "output/value_format.hpp"

namespace ovix::cli {

std::string action_view_text(std::string_view message) {
  return fmt::format("{} {}", success_mark(), message);
}

std::string export_view_text(std::string_view user, std::string_view path,
                             std::optional<std::uint64_t> size_bytes, std::string_view contents) {
  // A missing size leaves out the brackets and the space before them; a size of 0 still shows as "
  // (0 B)".
  const std::string size = size_bytes ? fmt::format(" ({})", human_byte_size(*size_bytes)) : "";
  return fmt::format("{} Exported calibration data for user '{}' → {}{}\nContents:\n{}",
                     success_mark(), user, style_bright_cyan(path), size, contents);
}

std::string import_view_text(std::string_view new_user, std::string_view current_user,
                             std::string_view installed) {
  return fmt::format(
      "{} Created user '{}' and imported calibration data.\nCurrent user: '{}' "
      "(unchanged).\nInstalled:\n{}",
      success_mark(), new_user, current_user, installed);
}

std::string preview_view_text(std::string_view preview) {
  return fmt::format("Bundle preview:\n{}", preview);
}

}  // namespace ovix::cli

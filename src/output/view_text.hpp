#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovix::cli {

// Human forms of the user command's result views. The artifact lists are the user command's
// own text; these functions only place them.

/// "✔ <message>" (the mark in the success style).
std::string action_view_text(std::string_view message);

/// "✔ Exported calibration data for user '<user>' → <path>[ (<size>)]\nContents:\n<contents>",
/// the path in the accent style, the size by `human_byte_size`.
std::string export_view_text(std::string_view user, std::string_view path,
                             std::optional<std::uint64_t> size_bytes, std::string_view contents);

/// "✔ Created user '<new>' and imported calibration data.\nCurrent user: '<current>'
/// (unchanged).\nInstalled:\n<installed>".
std::string import_view_text(std::string_view new_user, std::string_view current_user,
                             std::string_view installed);

/// "Bundle preview:\n<preview>".
std::string preview_view_text(std::string_view preview);

}  // namespace ovix::cli

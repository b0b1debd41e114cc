/*
 * Turns a user's calibration state into short texts styled for standard error. Names and paths
 * that come from data pass through visible_text before they are painted. The summary joins two
 * sources: the JSON result of a calibration and the stored model entries in the status. The name
 * check stands apart from these and returns either an error text or nothing.
 */
#include "commands/calib/user_texts.hpp"

#include <fmt/format.h>

#include "commands/common/timestamps.hpp"
#include "commands/user/user_names.hpp"
#include "output/style.hpp"
#include "output/value_format.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli::calib {
namespace {

std::string paint_as(const Style& style, std::string_view text, bool forced) {
  const Style s = style.for_stderr();
  return forced ? paint(s, text, true) : paint_shown(s, text);
}

}  // namespace

std::string calibrated_word(bool stored) {
  return stored ? paint_shown(Style{}.foreground(BasicColour::Green).with(kBold).for_stderr(),
                              "Calibrated")
                : paint_shown(kDimStyle.for_stderr(), "Uncalibrated");
}

std::string styled_user_name(const sdk::UserInfo& user, bool forced) {
  return paint_as(kAccentStyle, visible_text(user.display_name), forced);
}

std::string calibration_summary_text(const sdk::UserInfo& user,
                                     const user::CalibrationStatus& status,
                                     const base::json::Value& result, bool forced) {
  // Stays "unknown" when the result is no object, lacks the field or holds something other than a
  // string; then no side is chosen and no stored model is looked up.
  std::string handedness = "unknown";
  std::optional<std::string> urdf;
  if (result.is_object()) {
    if (const auto* h = result.as_object().find("handedness"); h && h->is_string())
      handedness = h->as_string();
    if (const auto* u = result.as_object().find("calibrated_urdf"); u && u->is_string())
      urdf = u->as_string();
  }
  const std::string side = handedness == "left"    ? "Left Hand"
                           : handedness == "right" ? "Right Hand"
                                                   : "Unknown";
  // Points into `status` without copying; null when the side is neither exact word, which is why
  // has_stored tests the pointer before the optional.
  const std::optional<user::ModelFileEntry>* stored = handedness == "left"    ? &status.left_hand
                                                      : handedness == "right" ? &status.right_hand
                                                                              : nullptr;
  const bool has_stored = stored != nullptr && stored->has_value();
  // A path in the result wins, yet `detail` still describes the stored model, so "/x.urdf" can be
  // followed by that model's size and time.
  const std::string shown = urdf ? *urdf : has_stored ? (*stored)->path.string() : "Unavailable";
  std::string detail;
  if (has_stored) {
    const user::ModelFileEntry& m = **stored;
    detail = m.modified ? fmt::format(" ({}, {})", human_byte_size(m.size_bytes),
                                      format_timestamp_with_zone(local_zoned_time(*m.modified)))
                        : fmt::format(" ({})", human_byte_size(m.size_bytes));
  }
  return fmt::format("\u2022 User: {}\n\u2022 Handedness: {}\n\u2022 URDF Result: {}{}",
                     styled_user_name(user, forced), side,
                     paint_as(kAccentStyle, visible_text(shown), forced), detail);
}

std::optional<std::string> validate_new_user_name(const std::vector<std::string>& existing,
                                                  std::string_view name) {
  // The shape is tested first, so a malformed name gets the rule's message and the list is not
  // searched.
  if (auto shape = user::check_user_name(name); !shape) return shape.error().message;
  for (const std::string& e : existing) {
    if (e == name) return fmt::format("user '{}' already exists", name);
  }
  return std::nullopt;
}

}  // namespace ovix::cli::calib

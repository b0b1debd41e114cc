#pragma once

// The prompts of `ovix user` on a terminal: the two user pickers, the deletion warning and
// confirmation, the bundle preview note, the closing line and the bundle spinner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/progress.hpp"
#include "commands/user/user_failure.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::cli::user {

/// What a picker gave: the chosen display name, the "Cancel operation" entry, or a prompt the
/// user left with Esc or Ctrl+C.
struct PickOutcome {
  enum class Kind { Chosen, Declined, Interrupted } kind = Kind::Declined;
  std::string name;
};

/// The display name, with " (current)" (dim) when the id is the current one.
std::string user_choice_label(const sdk::UserInfo& user, std::string_view current_id);

/// "Select a user": every user, then "Cancel operation". A prompt failure other than leaving
/// it is a kind 11 "interactive prompt failed: <error>".
Result<PickOutcome, UserFailure> pick_user(const std::vector<sdk::UserInfo>& users,
                                           std::string_view current_id);
/// "Select a user to delete": the users but the default one, then "Cancel operation".
Result<PickOutcome, UserFailure> pick_user_to_delete(const std::vector<sdk::UserInfo>& users,
                                                     std::string_view current_id);

enum class Confirmation { Yes, No, Interrupted };
/// "Delete user '<name>' and all its calibration data?", No preselected.
Result<Confirmation, UserFailure> confirm_delete_user(std::string_view name);

/// The "Delete User" note: the text, an empty line, "⚠ Deletion is irreversible." and "Back up
/// first with: ovix user export".
void show_delete_warning(std::string_view text);
/// The "Bundle Preview" note.
void show_bundle_preview(std::string_view text);
/// The closing line "✔ <text>" in bright green bold.
void show_success_outro(std::string_view text);

/// The bundle spinner: message in bright cyan, ticking every 100 ms; shown only when
/// `interactive`.
class BundleSpinner {
 public:
  BundleSpinner(bool interactive, std::string message);
  /// Leaves the message in bright green bold.
  void success(std::string_view message);
  /// Leaves the message in red.
  void failed(std::string_view message);

 private:
  std::optional<StatusSpinner> spinner_;
};

}  // namespace ovix::cli::user

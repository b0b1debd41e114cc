/*
 * Asks the questions of `ovix user` on a terminal and shows its notes, closing line and spinner.
 * Both pickers go through `pick_among`, which keeps leaving a prompt apart from a prompt that
 * failed: the first is an outcome, the second a `UserFailure`. Styles are chosen for stderr.
 */
#include "commands/user/user_prompts.hpp"

#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"

namespace ovix::cli::user {
namespace {

// Builds two lists in step, the labels to show and the plain names to return, so that the chosen
// index serves for both.
Result<PickOutcome, UserFailure> pick_among(std::string_view title,
                                            const std::vector<sdk::UserInfo>& users,
                                            std::string_view current_id, bool skip_default) {
  std::vector<SelectItem> items;
  std::vector<std::string> names;
  for (const sdk::UserInfo& u : users) {
    // Skips the user in both lists at once; leaving it out of only one would shift the indexes and
    // return the wrong name.
    if (skip_default && u.is_default) continue;
    items.push_back(SelectItem{user_choice_label(u, current_id), "", true});
    names.push_back(u.display_name);
  }
  items.push_back(SelectItem{"Cancel operation", "", true});
  auto chosen = select(title, items);
  if (!chosen) {
    if (chosen.error().interrupted()) return PickOutcome{PickOutcome::Kind::Interrupted, {}};
    return fail(UserFailure::make(UserFailureKind::Io,
                                  "interactive prompt failed: " + chosen.error().text));
  }
  // The cancel entry has no name, so its index equals `names.size()`. With 'ann' and 'bob' listed,
  // 0 and 1 are users and 2 is the cancel entry.
  if (*chosen >= names.size()) return PickOutcome{PickOutcome::Kind::Declined, {}};
  // Returns the registry's name and not the label, which may carry the "(current)" mark and would
  // not match in a lookup.
  return PickOutcome{PickOutcome::Kind::Chosen, names[*chosen]};
}

}  // namespace

std::string user_choice_label(const sdk::UserInfo& user, std::string_view current_id) {
  // The registry's text is outside input: made visible; the mark beside it keeps its style.
  std::string name = visible_text(user.display_name);
  if (user.user_id == current_id) {
    return fmt::format("{} {}", name, paint_shown(kDimStyle.for_stderr(), "(current)"));
  }
  return name;
}

Result<PickOutcome, UserFailure> pick_user(const std::vector<sdk::UserInfo>& users,
                                           std::string_view current_id) {
  return pick_among("Select a user", users, current_id, false);
}

Result<PickOutcome, UserFailure> pick_user_to_delete(const std::vector<sdk::UserInfo>& users,
                                                     std::string_view current_id) {
  return pick_among("Select a user to delete", users, current_id, true);
}

Result<Confirmation, UserFailure> confirm_delete_user(std::string_view name) {
  const std::string question = fmt::format("Delete user '{}' and all its calibration data?", name);
  // `false` preselects No, so accepting the default deletes nothing.
  auto answer = confirm(question, false);
  if (!answer) {
    if (answer.error().interrupted()) return Confirmation::Interrupted;
    return fail(UserFailure::make(UserFailureKind::Io,
                                  "interactive prompt failed: " + answer.error().text));
  }
  return *answer ? Confirmation::Yes : Confirmation::No;
}

void show_delete_warning(std::string_view text) {
  note_styled(
      "Delete User",
      fmt::format("{}\n\n{} Deletion is irreversible.\nBack up first with: ovix user export", text,
                  paint_shown(kWarningStyle.for_stderr(), "\u26a0")));
}

void show_bundle_preview(std::string_view text) { note_styled("Bundle Preview", text); }

void show_success_outro(std::string_view text) {
  outro_styled(paint_shown(kSuccessStyle.for_stderr(), fmt::format("\u2714 {}", text)));
}

BundleSpinner::BundleSpinner(bool interactive, std::string message) {
  // Without a terminal the optional stays empty, and `success` and `failed` then do nothing, so
  // callers need not test for it.
  if (interactive) spinner_.emplace(start_status_spinner(false, std::move(message)));
}

void BundleSpinner::success(std::string_view message) {
  if (spinner_) stop_status_spinner_with_message(*spinner_, message);
  // Dropping the spinner makes any later `success` or `failed` call do nothing, so the first
  // result is the one that stays.
  spinner_.reset();
}

void BundleSpinner::failed(std::string_view message) {
  if (spinner_) {
    // Finishes the bar with a line of its own, mark included, instead of the helper that `success`
    // uses.
    spinner_->bar().finish_with_line(
        fmt::format("\u25a0  {}", paint_shown(kErrorStyle.for_stderr(), message)));
  }
  spinner_.reset();
}

}  // namespace ovix::cli::user

/*
 * Runs one `ovix user` subcommand and turns its outcome into an exit code. `run_user_command`
 * visits the parsed arguments and calls the matching step, which returns a view or a `UserFailure`
 * for `finish` to report; export and import report for themselves. A step that writes first reads
 * the registry and makes its checks, then calls `begin_change`, and only then lets the SDK write.
 * Users are looked up by display name but compared by `user_id`. Create, rename and delete read
 * the current user again after the write, with the name from an earlier read as a fallback for the
 * view.
 */
#include "commands/user/user_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "app/change_gate.hpp"
#include "cli/prompt.hpp"
#include "cli/target.hpp"
#include "commands/common/dispatch.hpp"
#include "commands/user/calibration_status.hpp"
#include "commands/user/user_bundle.hpp"
#include "commands/user/user_names.hpp"
#include "commands/user/user_prompts.hpp"
#include "commands/user/user_report.hpp"
#include "commands/user/user_views.hpp"
#include "output/render_error.hpp"
#include "output/report.hpp"
#include "output/style.hpp"
#include "output/visible_text.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli::user {
namespace {

using sdk::UserInfo;

// What each step gives back: its view or value, or the failure that is passed up unchanged to be
// reported.
template <class T>
using Step = Result<T, UserFailure>;

/// The users and the current user, read together.
struct Registry {
  std::vector<UserInfo> users;
  UserInfo current;
};

// Reads the list first and the current user second, and fails on the first read that fails, so
// callers never hold half a registry. The two are separate SDK reads, and callers work on this
// copy for the rest of the command.
Step<Registry> read_registry() {
  auto users = sdk::list_sdk_users();
  if (!users) return fail(UserFailure::from_sdk(users.error()));
  auto current = sdk::current_sdk_user();
  if (!current) return fail(UserFailure::from_sdk(current.error()));
  return Registry{std::move(*users), std::move(*current)};
}

std::string cyan(std::string_view text) { return style_bright_cyan(text).render(); }

// Each change below begins with its registry write (`begin_change` right before it): a stop that
// came first ends the command with the registry as it was; a write that has begun is finished
// and reported, whatever stop comes meanwhile.

/// The end of a command whose stop came before its change began.
UserFailure stopped_before_change() { return UserFailure::interrupted("interrupted"); }

/// The failure of a registry change to `name` that the SDK refused with `error`. Another
/// command (an import, a create) may have registered the name since it was looked at: that is
/// answered with `taken`, as when it came first.
UserFailure refused_change(const sdk::SdkError& error, std::string_view name,
                           const std::string& taken) {
  // The list read before the change may be out of date by now, so it is read again. If 'ann' was
  // free at the check and another command registered it before the write, the user sees the
  // `taken` message instead of the SDK's own error.
  if (auto again = sdk::list_sdk_users(); again) {
    if (auto ok = ensure_user_name_free(*again, name, taken); !ok) return std::move(ok.error());
  }
  // Reached when the second read fails as well as when the name is still free: in both cases the
  // SDK's first error is the one worth reporting.
  return UserFailure::from_sdk(error);
}

// Checks the shape of the name before any SDK read, so a malformed name is reported as such even
// when the registry can't be read. The checks that follow only read; the registry is first written
// by `create_sdk_user`.
Step<ActionView> create_user(const UserCreateArgs& args) {
  if (auto ok = check_user_name(args.name); !ok) return fail(std::move(ok.error()));
  auto users = sdk::list_sdk_users();
  if (!users) return fail(UserFailure::from_sdk(users.error()));
  const std::string taken = fmt::format("user '{}' already exists, not overwriting", args.name);
  if (auto ok = ensure_user_name_free(*users, args.name, taken); !ok) {
    return fail(std::move(ok.error()));
  }
  // Needed only when the command stays on the present user. Reading it before the change means a
  // failing read ends the command with nothing created, and leaves a name to fall back on once the
  // user exists.
  std::string current_before;
  if (!args.switch_to) {
    auto current = sdk::current_sdk_user();
    if (!current) return fail(UserFailure::from_sdk(current.error()));
    current_before = current->display_name;
  }
  // Stays empty when no description was given, which keeps that case apart from a description
  // given as an empty string.
  std::optional<std::string_view> description;
  if (args.description) description = *args.description;
  if (!begin_change()) return fail(stopped_before_change());
  auto created = sdk::create_sdk_user(args.name, std::nullopt, description);
  if (!created) return fail(refused_change(created.error(), args.name, taken));
  // The fields are the action, the user, the previous name, the current user and the message. The
  // new user is entered as current here, which holds for the switching branch; the other branch
  // overwrites it.
  ActionView view{"created", args.name, std::nullopt, args.name, {}};
  if (args.switch_to) {
    auto switched = sdk::SdkManager::global().switch_user(created->user_id);
    if (!switched) return fail(UserFailure::from_sdk(switched.error()));
    view.message = fmt::format("Created and switched to user '{}'.", cyan(args.name));
  } else {
    // The user exists by now, so a failing read must not turn the command into a failure: the name
    // read before the change is shown instead.
    view.current_user = current_user_name_or(sdk::current_sdk_user(), current_before);
    view.message = fmt::format("Created user '{}'.\nSwitch to it with: ovix user switch {}",
                               cyan(args.name), args.name);
  }
  return view;
}

// The name a switch or delete works on: the given one, else one picked on a terminal.
Step<std::string> name_or_pick(const std::optional<std::string>& name, bool interactive,
                               const Registry& registry, bool for_delete) {
  // A given name is returned unchecked; `resolve_user_by_name` checks its shape in both callers.
  if (name) return *name;
  // Without a terminal there is nobody to ask, so the failure names the command to run instead,
  // with `--yes` for a delete because the confirmation could not be asked either.
  if (!interactive) {
    return fail(UserFailure::make(UserFailureKind::BadName,
                                  for_delete ? "user name is required outside an interactive "
                                               "terminal; use `ovix user delete <name> --yes`"
                                             : "user name is required outside an interactive "
                                               "terminal; use `ovix user switch <name>`"));
  }
  // With nothing but default users the delete picker would offer only its cancel entry, so that
  // case is answered without a prompt. `all_of` is also true for an empty list, which gets the
  // same answer.
  if (for_delete && std::all_of(registry.users.begin(), registry.users.end(),
                                [](const UserInfo& u) { return u.is_default; })) {
    return fail(UserFailure::make(UserFailureKind::NotFound,
                                  "no deletable users found; Default cannot be deleted"));
  }
  auto picked = for_delete ? pick_user_to_delete(registry.users, registry.current.user_id)
                           : pick_user(registry.users, registry.current.user_id);
  if (!picked) return fail(std::move(picked.error()));
  // Declining is an ordinary `Cancelled` failure that shows its message; leaving the prompt breaks
  // out to the quiet `Interrupted` failure below. The two also end with different exit codes, 0
  // and 130.
  switch (picked->kind) {
    case PickOutcome::Kind::Chosen:
      return picked->name;
    case PickOutcome::Kind::Declined:
      return fail(UserFailure::make(UserFailureKind::Cancelled, "Cancelled."));
    case PickOutcome::Kind::Interrupted:
      break;
  }
  return fail(UserFailure::interrupted("Cancelled."));
}

Step<ActionView> switch_user(const UserSwitchArgs& args, bool interactive) {
  auto registry = read_registry();
  if (!registry) return fail(std::move(registry.error()));
  auto name = name_or_pick(args.name, interactive, *registry, false);
  if (!name) return fail(std::move(name.error()));
  auto target = resolve_user_by_name(registry->users, *name);
  if (!target) return fail(std::move(target.error()));
  ActionView view{"switched", target->display_name, std::nullopt, target->display_name, {}};
  // Compared by id because display names may repeat. This counts as success and returns before
  // `begin_change`, so the registry is not written and a pending stop does not matter here.
  if (target->user_id == registry->current.user_id) {
    view.message = fmt::format("'{}' is already the current user.", target->display_name);
    return view;
  }
  if (!begin_change()) return fail(stopped_before_change());
  auto switched = sdk::SdkManager::global().switch_user(target->user_id);
  if (!switched) return fail(UserFailure::from_sdk(switched.error()));
  view.message = fmt::format("Switched to user '{}'.", target->display_name);
  return view;
}

// The order of the checks decides which failure is seen: an unknown or default target is reported
// before anything wrong with the new name.
Step<ActionView> rename_user(const UserRenameArgs& args) {
  auto users = sdk::list_sdk_users();
  if (!users) return fail(UserFailure::from_sdk(users.error()));
  auto target = resolve_user_by_name(*users, args.previous_name);
  if (!target) return fail(std::move(target.error()));
  if (target->is_default) {
    return fail(UserFailure::make(UserFailureKind::Protected, "Default user cannot be renamed"));
  }
  if (auto ok = check_user_name(args.new_name); !ok) return fail(std::move(ok.error()));
  const std::string taken = fmt::format("user '{}' already exists", args.new_name);
  // The list still holds the target itself, so renaming 'ann' to 'ann' is refused as taken. The
  // comparison is exact, so 'ann' to 'Ann' passes this check unless another user is already called
  // 'Ann'.
  if (auto ok = ensure_user_name_free(*users, args.new_name, taken); !ok) {
    return fail(std::move(ok.error()));
  }
  // Read before the change so that a failing read stops the command while nothing is written, and
  // so that a name is at hand if the read after the change fails.
  auto current = sdk::current_sdk_user();
  if (!current) return fail(UserFailure::from_sdk(current.error()));
  if (!begin_change()) return fail(stopped_before_change());
  auto renamed = sdk::modify_sdk_user(target->user_id, args.new_name, std::nullopt, std::nullopt);
  if (!renamed) return fail(refused_change(renamed.error(), args.new_name, taken));
  auto after = sdk::current_sdk_user();
  std::string current_name;
  // When the renamed user is the current one, the view takes the new name straight from the
  // arguments and does not depend on the name the second read returns.
  if (after && after->user_id == target->user_id) {
    current_name = args.new_name;
  } else {
    current_name = current_user_name_or(after, current->display_name);
  }
  return ActionView{"renamed", args.new_name, args.previous_name, current_name,
                    fmt::format("Renamed user '{}' to '{}'.", args.previous_name, args.new_name)};
}

Step<ActionView> delete_user(const UserDeleteArgs& args, bool interactive) {
  auto registry = read_registry();
  if (!registry) return fail(std::move(registry.error()));
  auto name = name_or_pick(args.name, interactive, *registry, true);
  if (!name) return fail(std::move(name.error()));
  auto target = resolve_user_by_name(registry->users, *name);
  if (!target) return fail(std::move(target.error()));
  // The picker leaves default users out, but a name given on the command line does not pass
  // through it, so the protection has to be checked here for both ways in.
  if (target->is_default) {
    return fail(UserFailure::make(UserFailureKind::Protected, "Default user cannot be deleted"));
  }
  // `--yes` skips the warning as well as the question. Without it, a run that can't prompt is
  // refused, so nothing is deleted without either the flag or an answer.
  if (!args.yes) {
    if (!interactive) {
      return fail(UserFailure::make(
          UserFailureKind::ConfirmationRequired,
          fmt::format("refusing to delete '{}' without confirmation: this permanently erases all "
                      "of its calibration data. re-run with --yes only if you intend to delete it.",
                      target->display_name)));
    }
    const bool is_current = target->user_id == registry->current.user_id;
    // The warning shows the same details as `ovix user show`, calibration status included, so that
    // the user sees what would be erased before answering.
    show_delete_warning(
        human_text(build_show_view(*target, is_current, user_calibration_status(*target))));
    auto answer = confirm_delete_user(target->display_name);
    if (!answer) return fail(std::move(answer.error()));
    if (*answer == Confirmation::No) {
      return fail(UserFailure::make(UserFailureKind::Cancelled, "Cancelled."));
    }
    if (*answer == Confirmation::Interrupted) return fail(UserFailure::interrupted("Cancelled."));
  }
  // Taken from the registry as read before the deletion, since the user can no longer be looked up
  // afterwards.
  const bool was_current = target->user_id == registry->current.user_id;
  if (!begin_change()) return fail(stopped_before_change());
  if (auto deleted = sdk::SdkManager::global().delete_user(target->user_id); !deleted) {
    return fail(UserFailure::from_sdk(deleted.error()));
  }
  auto after = sdk::current_sdk_user();
  // If the read after the deletion fails, the name is inferred. With 'ann' current, deleting 'ann'
  // gives "Default", while deleting 'bob' leaves 'ann'.
  const std::string now_name =
      after ? after->display_name
            : (was_current ? std::string("Default") : registry->current.display_name);
  ActionView view{"deleted", target->display_name, std::nullopt, now_name, {}};
  // The current user is mentioned only when its name changed. `now_name` can come straight from
  // the registry and goes through `visible_text`; the target's name matched one that passed
  // `check_user_name`, so it holds only plain ASCII characters.
  view.message = now_name != registry->current.display_name
                     ? fmt::format("Deleted user '{}'. Current user is now '{}'.",
                                   target->display_name, visible_text(now_name))
                     : fmt::format("Deleted user '{}'.", target->display_name);
  return view;
}

Step<ListView> list_users() {
  auto registry = read_registry();
  if (!registry) return fail(std::move(registry.error()));
  return ListView{user_list_rows(registry->users, registry->current.user_id)};
}

Step<ShowView> show_user(const UserShowArgs& args) {
  auto registry = read_registry();
  if (!registry) return fail(std::move(registry.error()));
  // A copy, because `registry->current` is still needed below to tell whether the user shown is
  // the current one. Without a name the copy itself is shown.
  UserInfo subject = registry->current;
  if (args.name) {
    auto found = resolve_user_by_name(registry->users, *args.name);
    if (!found) return fail(std::move(found.error()));
    subject = std::move(*found);
  }
  return build_show_view(subject, subject.user_id == registry->current.user_id,
                         user_calibration_status(subject));
}

}  // namespace

unsigned run_user_command(RunContext& context, const UserArgs& args) {
  const bool interactive = prompting_possible(context.mode);
  return std::visit(
      [&](const auto& action) -> unsigned {
        using A = std::decay_t<decltype(action)>;
        // Generic because the steps return different view types. `cancel_style` is true only for
        // switch and delete, the two commands here whose prompts can end in `Cancelled`.
        auto finish = [&](auto step, std::string_view title, std::string_view completion,
                          bool cancel_style) -> unsigned {
          if (!step) return report_user_failure(context, step.error(), interactive, cancel_style);
          return report_user_view(context, *step, interactive, title, completion);
        };
        // The branches must be `if constexpr`: each one passes `action` to a function that takes
        // just that argument type, so the others must not be compiled for it.
        if constexpr (std::is_same_v<A, UserListArgs>) {
          return finish(list_users(), "User List", "List completed", false);
        } else if constexpr (std::is_same_v<A, UserShowArgs>) {
          return finish(show_user(action), "User Show", "Show completed", false);
        } else if constexpr (std::is_same_v<A, UserCreateArgs>) {
          return finish(create_user(action), "Create Result", "Create completed", false);
        } else if constexpr (std::is_same_v<A, UserSwitchArgs>) {
          return finish(switch_user(action, interactive), "Switch Result", "Switch completed",
                        true);
        } else if constexpr (std::is_same_v<A, UserRenameArgs>) {
          return finish(rename_user(action), "Rename Result", "Rename completed", false);
        } else if constexpr (std::is_same_v<A, UserDeleteArgs>) {
          return finish(delete_user(action, interactive), "Delete Result", "Delete completed",
                        true);
        } else if constexpr (std::is_same_v<A, UserExportArgs>) {
          return run_user_export(context, action, interactive);
        } else {
          // Takes whatever type is not named above, so a new subcommand needs its own branch
          // before this one.
          return run_user_import(context, action, interactive);
        }
      },
      args.action);
}

}  // namespace ovix::cli::user

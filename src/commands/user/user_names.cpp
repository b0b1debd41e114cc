/*
 * Checks, looks up and suggests user names against a list the caller has already read; nothing
 * here calls the SDK. Lookup and the check for a free name compare exactly, while suggested import
 * names also avoid names that differ only in ASCII case.
 */
#include "commands/user/user_names.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace ovix::cli::user {

Result<void, UserFailure> check_user_name(std::string_view name) {
  // The empty check comes first because `front()` is undefined on an empty view. The size is in
  // bytes, which equals characters for every name that passes, since the loop below admits ASCII
  // only.
  bool ok = !name.empty() && name.size() <= 32 && name.front() != '-';
  for (char c : name) {
    if (!(base::is_ascii_alnum(c) || c == '_' || c == '-')) ok = false;
  }
  if (ok) return {};
  return fail(UserFailure::make(UserFailureKind::BadName,
                                "user name must be 1\u201332 chars of letters, digits, '_' or '-', "
                                "and must not start with '-'"));
}

Result<sdk::UserInfo, UserFailure> resolve_user_by_name(std::span<const sdk::UserInfo> users,
                                                        std::string_view name) {
  // A malformed name is reported as `BadName` even if a user in the registry carries it, and the
  // text quoted in the not-found message is therefore always plain.
  if (auto ok = check_user_name(name); !ok) return fail(std::move(ok.error()));
  for (const sdk::UserInfo& u : users) {
    if (u.display_name == name) return u;
  }
  return fail(UserFailure::make(
      UserFailureKind::NotFound,
      fmt::format("user '{}' not found; run `ovix user list` to see available users", name)));
}

Result<void, UserFailure> ensure_user_name_free(std::span<const sdk::UserInfo> users,
                                                std::string_view name, std::string message) {
  for (const sdk::UserInfo& u : users) {
    if (u.display_name == name) {
      return fail(UserFailure::make(UserFailureKind::NameTaken, std::move(message)));
    }
  }
  return {};
}

std::string current_user_name_or(const Result<sdk::UserInfo, sdk::SdkError>& current,
                                 std::string_view fallback) {
  return current ? current->display_name : std::string(fallback);
}

bool name_taken_ignoring_case(std::span<const sdk::UserInfo> users, std::string_view name) {
  for (const sdk::UserInfo& u : users) {
    if (base::equals_ignore_ascii_case(u.display_name, name)) return true;
  }
  return false;
}

std::string first_free_import_name(std::int32_t& counter, std::span<const sdk::UserInfo> users) {
  while (true) {
    const std::int32_t n = counter;
    // Advanced before the test, so the caller's counter ends one past the number returned:
    // starting at 1 with "imported_1" taken gives "imported_2" and leaves 3.
    ++counter;
    std::string name = fmt::format("imported_{}", n);
    if (!name_taken_ignoring_case(users, name)) return name;
  }
}

UserFailure import_name_taken_failure(std::span<const sdk::UserInfo> users, std::string_view name,
                                      const std::filesystem::path& bundle) {
  std::int32_t counter = 1;
  const std::string free = first_free_import_name(counter, users);
  UserFailure f =
      UserFailure::make(UserFailureKind::NameTaken, fmt::format("user '{}' already exists", name));
  const std::string& text = bundle.native();
  // The suggested command repeats the path as text, which works only if its bytes are valid UTF-8;
  // otherwise the hint refers to the path without printing it.
  if (base::is_valid_utf8(text)) {
    std::string quoted;
    for (char c : text) {
      quoted.push_back(c);
      if (c == '\'') quoted.push_back('\'');
    }
    f.hint = fmt::format("ovix user import --as {} -- '{}'", free, quoted);
  } else {
    f.hint = fmt::format("Retry the same bundle path with --as {}.", free);
  }
  return f;
}

}  // namespace ovix::cli::user

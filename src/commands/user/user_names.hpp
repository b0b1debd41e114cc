#pragma once

// The user command's name rules: the shape of a user name, the lookup by name (exact, letter
// case included) and the names an import suggests when a bundle's name is taken.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/user/user_failure.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::cli::user {

/// 1 to 32 characters, each an ASCII letter, digit, '_' or '-', the first not '-'; else a
/// kind 0 failure "user name must be 1–32 chars of letters, digits, '_' or '-', and must not
/// start with '-'".
Result<void, UserFailure> check_user_name(std::string_view name);

/// `check_user_name`, then the first user (registry order) whose display name equals `name`
/// byte for byte; kind 3 "user '<name>' not found; run `ovix user list` to see available users".
Result<sdk::UserInfo, UserFailure> resolve_user_by_name(std::span<const sdk::UserInfo> users,
                                                        std::string_view name);

/// A kind 2 failure with `message` when some user's display name equals `name` exactly.
Result<void, UserFailure> ensure_user_name_free(std::span<const sdk::UserInfo> users,
                                                std::string_view name, std::string message);

/// The display name of a current-user read, or `fallback` when the read failed.
std::string current_user_name_or(const Result<sdk::UserInfo, sdk::SdkError>& current,
                                 std::string_view fallback);

/// "imported_<n>" for the first n from `counter` on (advancing it past each n tried) that no
/// user's display name equals, ignoring ASCII letter case.
std::string first_free_import_name(std::int32_t& counter, std::span<const sdk::UserInfo> users);

/// Whether a user's display name equals `name` ignoring ASCII letter case.
bool name_taken_ignoring_case(std::span<const sdk::UserInfo> users, std::string_view name);

/// Kind 2 "user '<name>' already exists" with the hint "ovix user import --as <free> --
/// '<path>'" (each "'" of the path doubled), or "Retry the same bundle path with --as
/// <free>." when the path is not valid UTF-8.
UserFailure import_name_taken_failure(std::span<const sdk::UserInfo> users, std::string_view name,
                                      const std::filesystem::path& bundle);

}  // namespace ovix::cli::user

#pragma once
// After a skills check or sync: every installed skill of ours that the target release does not
// list, and that is not newer than the target, is moved out of the skills folder into one
// dated backup folder in the system's temporary folder. Nothing is deleted (but the source of
// a complete copy across file systems); each decision is a record and a warning.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/update_report.hpp"

namespace ovix::cli::update {

/// The skill folders of release v`target` (the repository's "skills" folder at that tag).
Result<std::vector<std::string>, CommandFailure> list_release_skills(std::string_view target);

/// Our skills in `dir` whose names the release does not list, sorted by name.
std::vector<InstalledSkill> find_stale_skills(const std::filesystem::path& dir,
                                              const std::vector<std::string>& release_skills);

/// Moves each candidate whose version is not above `target` to `backup` (made on the first
/// move); the others are kept.
std::vector<StaleSkill> move_stale_skills(const std::filesystem::path& dir,
                                          const std::vector<InstalledSkill>& candidates,
                                          std::string_view target,
                                          const std::filesystem::path& backup);

/// `<temp>/ovix-stale-skills-<target>-<local YYYYmmddHHMMSS>`.
std::filesystem::path stale_backup_dir(std::string_view target);

/// The whole cleanup against v`target`, with its warnings on standard error; never fails. A
/// stop of the command during the listing ends it with nothing moved and nothing said.
std::vector<StaleSkill> cleanup_stale_skills(std::string_view target);
/// The same within `dir`, from the release's list (a failed listing: one warning, nothing
/// moved), into `backup`.
std::vector<StaleSkill> cleanup_stale_skills_in(
    const std::filesystem::path& dir, std::string_view target,
    const Result<std::vector<std::string>, CommandFailure>& listed,
    const std::filesystem::path& backup);

/// Renames `from` to `to`; across file systems copies the tree and removes the source.
Result<void, std::string> move_dir(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
/// Copies a tree (links as links).
std::error_code copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ovix::cli::update

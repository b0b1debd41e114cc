#pragma once
// The companion skills under `~/.agents/skills`: which folders are ours (name "ovix-cli-*" but
// not "ovix-cli-dev-*", a folder, a UTF-8 `SKILL.md` whose front matter names our organisation
// as `author`), their versions, and the one status the update and the start-up notice report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/update/front_matter.hpp"
#include "core/documents/skills_listing.hpp"

namespace ovix::cli::update {

/// The organisation whose skills are ours (the `author` of their front matter).
std::string_view skills_author();

enum class SkillStatus : std::uint8_t { UpToDate = 0, UpdateRequired = 1, NotInstalled = 2 };
/// "up-to-date", "update-required", "not-installed".
std::string_view skill_status_word(SkillStatus status);

struct SkillsReport {
  SkillStatus status = SkillStatus::NotInstalled;
  std::optional<std::string> version;
};

/// `<home>/.agents/skills`, the home taken from `USERPROFILE` or `HOME` only; none without.
std::optional<std::filesystem::path> skills_dir();

/// "1.22.3" as its numbers; none for an empty text or piece, or any character but digits and
/// dots, or a number past 64 bits.
std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text);
/// Whether both parse and `a` is not below `b` (the shorter list extended with zeros).
bool version_at_least(std::string_view a, std::string_view b);

/// Whether a skill of this `author` is not one of ours (none, or any other bytes).
bool skill_author_is_foreign(const std::optional<std::string>& author);

/// Whether a folder name may be one of our skills: "ovix-cli-" but not "ovix-cli-dev-".
bool companion_skill_name(std::string_view name);

/// The entries of a repository folder listing that are skill folders, in listing order.
std::vector<core::documents::Entry> skill_dir_filter(
    const std::vector<core::documents::Entry>& listing);

/// One of our skills found in the skills folder.
struct InstalledSkill {
  std::string name;
  std::optional<std::string> version;
};
/// The `SKILL.md` of the folder `dir` when it is ours: its `version`; none when the file is
/// unreadable, not UTF-8 or names another author.
std::optional<InstalledSkill> read_companion_skill(const std::filesystem::path& dir);

/// The status of the skills in `dir` against `target`: not-installed when the folder is
/// missing or holds none of ours; up-to-date when every one has a version at or above the
/// target; else update-required (also when the folder cannot be listed). The version is the
/// lowest one met (the first text when it does not parse).
SkillsReport skills_status_in(const std::filesystem::path& dir, std::string_view target);
/// `skills_status_in(skills_dir())`; update-required without a home.
SkillsReport skills_status_for(std::string_view target);
/// Against the running version.
SkillsReport skills_status();

/// The human line "Ovix CLI Skills: ..." against `target`, styled for standard output.
std::string format_skills_line(const SkillsReport& report, std::string_view target);

}  // namespace ovix::cli::update

#pragma once
// What `ovix update` reports: `UpdateReport` (the lookup, the skills, what was done) and, for
// `--skills`, `SkillsOnlyReport`; their JSON forms (members in this order, absent ones left
// out) and human forms, with the release notes rendered for a terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/write.hpp"
#include "commands/update/skills.hpp"

namespace ovix::cli::update {

enum class StaleAction : std::uint8_t { Moved = 0, Kept = 1, Failed = 2 };
/// "moved", "kept", "failed".
std::string_view stale_action_word(StaleAction action);

/// An installed skill of ours that the target release no longer has, and what was done.
struct StaleSkill {
  std::string name;
  std::optional<std::string> version;
  StaleAction action = StaleAction::Kept;
  std::optional<std::string> path;   ///< where a moved folder is now
  std::optional<std::string> error;  ///< why a move failed
};

enum class UpdateAction : std::uint8_t { UpToDate = 0, Upgraded = 1, Check = 2 };

struct UpdateReport {
  std::string current;
  std::string latest;
  bool update_available = false;
  std::string url;
  std::optional<std::string> changelog;
  SkillsReport skills;
  std::vector<StaleSkill> stale_skills;
  UpdateAction action = UpdateAction::Check;  ///< no "action" member for a check
};

struct SkillsOnlyReport {
  SkillsReport skills;
  std::vector<StaleSkill> stale_skills;
};

void write_json(base::json::Writer& w, const SkillsReport& report);
void write_json(base::json::Writer& w, const StaleSkill& skill);
void write_json(base::json::Writer& w, const UpdateReport& report);
void write_json(base::json::Writer& w, const SkillsOnlyReport& report);
std::string human_text(const UpdateReport& report);
std::string human_text(const SkillsOnlyReport& report);

/// "Ovix CLI Binary: <current> (up to date)".
std::string cli_up_to_date_line(std::string_view current);
/// "Ovix CLI Binary: <current> → <latest> (<status>)", the status already styled.
std::string cli_version_change_line(std::string_view current, std::string_view latest,
                                    std::string_view status);

/// Release notes for a terminal: headings ("#" runs and a space) in the success style, "- "
/// items with a dim dash, inline `code` and **strong** spans (BREAKING in the warning style);
/// no final line break.
std::string render_changelog(std::string_view notes);
std::string render_changelog_inline(std::string_view line);

}  // namespace ovix::cli::update

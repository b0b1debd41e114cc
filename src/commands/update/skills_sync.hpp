#pragma once
// The companion skills' installer: the release asset "install-skills.sh" of one version,
// fetched by the program's own HTTP client, checked against the SHA-256 digest the release
// publishes for it (no digest, or another one: never run), then run by /bin/sh with `VERSION`
// and `GITHUB_REPO` set and no access token in its environment. The whole operation has a
// deadline; a script still running then is killed with everything it started, and every
// failure names the last lines the script wrote to its error stream. A stop of the command
// (`interrupted()`) ends each wait at once (the script killed with what it started) as
// `interrupted_connect_error`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "commands/common/command_failure.hpp"

namespace ovix::cli::update {

inline constexpr std::string_view kSkillsScriptName = "install-skills.sh";

struct SyncLimits {
  /// From the call to the script's end.
  std::chrono::milliseconds overall{std::chrono::seconds(120)};
  /// Each wait of a cleanup step (the script's error stream after it exited, the killed
  /// group's end).
  std::chrono::milliseconds cleanup{std::chrono::seconds(3)};
};

/// The last five lines of `captured` (trimmed, a trailing "\r" dropped from each), joined by
/// "\n"; "no output captured from install-skills.sh" when that is empty.
std::string summarize_script_output(std::string_view captured);

/// Installs the skills of `version`; the failure's outermost message is the summary of the
/// script's error output whenever the script ran.
Result<void, CommandFailure> spawn_sync_script(std::string_view version,
                                               const SyncLimits& limits = {});
/// `spawn_sync_script` of the running version.
Result<void, CommandFailure> sync_current_skills();

}  // namespace ovix::cli::update

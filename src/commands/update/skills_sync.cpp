/*
 * Fetches the installer script of one release, runs it under a deadline and turns the outcome into
 * success or a layered failure. spawn_sync_script goes through fixed stages: release, asset,
 * verified download, child process, result; a failure at one stage ends the call before the next.
 * The deadline is set once at the start, so slow network stages shorten the time left for the
 * script. Once the script has run, its last error lines are placed in front of the cause, with any
 * cleanup errors between the two.
 */
#include "commands/update/skills_sync.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "app/interrupt.hpp"
#include "base/text/trim.hpp"
#include "base/text/utf8.hpp"
#include "base/version.hpp"
#include "cli/target.hpp"
#include "commands/update/child_run.hpp"
#include "commands/update/release.hpp"
#include "commands/update/self_update.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::cli::update {
namespace {

// No errors give an empty string, which attach_cleanup_errors takes as nothing to add.
std::string joined_cleanup(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

CommandFailure attach_cleanup_errors(CommandFailure failure, const std::string& cleanup,
                                     const std::string& label) {
  if (cleanup.empty()) return failure;
  return std::move(failure).context(label + ": " + cleanup);
}

}  // namespace

std::string summarize_script_output(std::string_view captured) {
  // Trimming the whole text first keeps the final line break from counting as an empty line among
  // the last five.
  const std::string_view text = base::trim_ascii_whitespace(captured);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line has no line break after it, so `nl + 1` must not be used to advance.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += "\n";
    out += lines[i];
  }
  if (out.empty()) return fmt::format("no output captured from {}", kSkillsScriptName);
  return out;
}

Result<void, CommandFailure> spawn_sync_script(std::string_view version, const SyncLimits& limits) {
  // Taken before any other work so that the release lookup and the download count against the
  // overall limit.
  const auto deadline = ChildClock::now() + limits.overall;
  auto repo = update_repo();
  if (!repo) return fail(CommandFailure(repo.error()));
  const std::string tag = "v" + std::string(version);
  auto release = fetch_release_by_tag(tag, std::chrono::seconds(10));
  // Checked before the result of the fetch: a stop by the user must be reported as such, not as a
  // failed download.
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  if (!release) {
    return fail(std::move(release.error())
                    .context(fmt::format(
                        "failed to download {} of release {} (if this version has no published "
                        "release yet, it has no {})",
                        kSkillsScriptName, tag, kSkillsScriptName)));
  }
  auto asset = find_asset(*release, kSkillsScriptName);
  if (!asset) return fail(std::move(asset.error()));
  // `script` must stay in scope until run_child has returned, since the shell opens the file by
  // its path.
  auto script = download_verified(*asset, platform::temp_folder(), "ovix-skills-", ".sh", {});
  if (!script) return fail(std::move(script.error()));
  // The deadline is not handed to the download, so it is checked afterwards. With a limit of 1 s
  // and a download of 1.5 s the script is not started.
  if (ChildClock::now() >= deadline) {
    return fail(CommandFailure(fmt::format(
        "skills sync deadline exhausted during download; {} was not started", kSkillsScriptName)));
  }

  ChildSpec spec;
  // Passing the path to the shell means that the file needs no execute permission.
  spec.program = "/bin/sh";
  spec.args = {script->path().string()};
  // The access tokens are taken out of the inherited environment, so neither the script nor what
  // it starts inherits them.
  spec.env = environment_without({"GH_TOKEN", "GITHUB_TOKEN"},
                                 {"VERSION=" + std::string(version), "GITHUB_REPO=" + *repo});
  auto run = run_child(spec, deadline, limits.cleanup);
  if (!run)
    return fail(
        CommandFailure(run.error()).context(fmt::format("cannot start {}", kSkillsScriptName)));
  // Comes before the status, so that a script ended by the user's stop is not reported as failing
  // by itself.
  if (run->stopped) return fail(CommandFailure(interrupted_connect_error()));
  // The script may write any bytes; the lossy decoding keeps the message valid UTF-8.
  const std::string captured = base::decode_utf8_lossy(run->err);
  std::string cleanup = joined_cleanup(run->cleanup_errors);
  // With a status the script ended and its exit decides; without one the code below reports a
  // timeout.
  if (run->status) {
    // WEXITSTATUS has a meaning only after WIFEXITED holds; a script ended by a signal is a
    // failure.
    const bool ok = WIFEXITED(*run->status) && WEXITSTATUS(*run->status) == 0;
    // Returns before `err_closed` and the cleanup errors are looked at: a background process that
    // keeps stderr open does not undo a successful installation.
    if (ok) return {};
    const std::string status = describe_wait_status(*run->status);
    if (run->err_closed) {
      return fail(CommandFailure(fmt::format("{} exited with {}", kSkillsScriptName, status))
                      .context(summarize_script_output(captured)));
    }
    CommandFailure base(fmt::format("{} exited with {} but left descendants holding stderr open",
                                    kSkillsScriptName, status));
    return fail(attach_cleanup_errors(std::move(base), cleanup,
                                      fmt::format("{} cleanup failed", kSkillsScriptName))
                    .context(summarize_script_output(captured)));
  }
  if (!run->err_closed) {
    if (!cleanup.empty()) cleanup += "; ";
    cleanup += "stderr did not close before the cleanup deadline";
  }
  // The cast drops fractions, so a limit of 1500 ms is shown as "1s".
  CommandFailure base(
      fmt::format("{} timed out after {}s", kSkillsScriptName,
                  std::chrono::duration_cast<std::chrono::seconds>(limits.overall).count()));
  // The contexts nest from the inside out: the timeout first, then the cleanup errors, then the
  // script's output, which is shown first, as in "working: install-skills.sh timed out after 2s".
  return fail(attach_cleanup_errors(std::move(base), cleanup, "process cleanup failed")
                  .context(summarize_script_output(captured)));
}

Result<void, CommandFailure> sync_current_skills() { return spawn_sync_script(kCliVersion); }

}  // namespace ovix::cli::update

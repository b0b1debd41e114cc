#include "commands/update/update_command.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "app/change_gate.hpp"
#include "app/interrupt.hpp"
#include "app/reinstall_footer.hpp"
#include "app/test_seams.hpp"
#include "base/version.hpp"
#include "cli/progress.hpp"
#include "cli/target.hpp"
#include "commands/update/release.hpp"
#include "commands/update/self_update.hpp"
#include "commands/update/skills_sync.hpp"
#include "commands/update/stale_skills.hpp"
#include "commands/update/update_report.hpp"
#include "commands/update/update_state.hpp"
#include "output/diagnostics.hpp"
#include "output/report.hpp"

namespace ovix::cli::update {
namespace {

constexpr std::string_view kStillNotCurrent =
    "Skills sync finished but local Skills are still not at the target version — the sync may not "
    "have taken effect";

template <class R>
CommandResult render(OutputMode mode, const R& report, unsigned code) {
  if (auto shown = render_report(mode, report); !shown)
    return fail(CommandFailure(shown.error().message));
  return code;
}

CommandResult run_skills_only(OutputMode mode) {
  const SkillsReport before = skills_status();
  SkillsOnlyReport report;
  if (before.status == SkillStatus::UpToDate) {
    report.stale_skills = cleanup_stale_skills(kCliVersion);
    if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
    report.skills = skills_status();
    if (report.skills.status != SkillStatus::UpToDate) {
      print_warning(
          "Ovix CLI Skills are no longer at the target version after cleanup; run `ovix update "
          "--skills` to install "
          "them");
    }
  } else {
    auto synced = sync_current_skills();
    if (!synced && !interrupted()) {
      print_warning("failed to sync Ovix CLI Skills: " + synced.error().text());
      print_reinstall_footer(ReinstallAfter::SkillsSync);
      report.skills = before;
      return render(mode, report, 1);
    }
    // The installer's writes are the sync's change. Once it ran through, or once the skills
    // are at the target version (a stop cut its end short after it wrote them), the sync is
    // made: it is reported whatever stop comes meanwhile, which only leaves out the cleanup
    // that has not begun. A stop that ended the installer before the skills were at the target
    // version ends the command by its stop.
    if (!synced && skills_status().status != SkillStatus::UpToDate) {
      return fail(CommandFailure(interrupted_connect_error()));
    }
    mark_change_made();
    if (!interrupted()) report.stale_skills = cleanup_stale_skills(kCliVersion);
    report.skills = skills_status();
    if (report.skills.status != SkillStatus::UpToDate) {
      print_warning(kStillNotCurrent);
      print_reinstall_footer(ReinstallAfter::SkillsSync);
    }
  }
  return render(mode, report, report.skills.status == SkillStatus::UpToDate ? 0 : 1);
}

}  // namespace

std::chrono::milliseconds version_check_limit() {
  return test_seams().version_check.value_or(kVersionCheckLimit);
}

CommandResult run_update_command(RunContext& context, const UpdateArgs& args) {
  const OutputMode mode = context.mode;
  if (args.skills) return run_skills_only(mode);

  ProgressBar spinner = start_spinner_with_str(mode, "checking for updates...");
  auto release = fetch_latest_release(std::chrono::seconds(10));
  spinner.finish_and_clear();
  // A stop ends the update between its steps, before anything is replaced.
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  if (!release) return fail(std::move(release.error()));
  const std::string latest(trim_version_prefix(*release));
  const bool newer = is_newer_version(latest, kCliVersion);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  save_update_state({now, kCliVersion, latest, release->html_url, now});

  UpdateReport report;
  report.current = kCliVersion;
  report.latest = latest;
  report.update_available = newer;
  report.url = release->html_url;
  report.changelog = release->body;
  if (args.check) {
    report.action = UpdateAction::Check;
    report.skills = newer ? skills_status_for(latest) : skills_status();
    return render(mode, report, 0);
  }
  if (!newer) {
    report.action = UpdateAction::UpToDate;
    report.skills = skills_status();
    return render(mode, report, 0);
  }

  auto asset = find_release_asset(*release);
  if (!asset) return fail(std::move(asset.error()));
  auto target = current_executable();
  if (!target) return fail(std::move(target.error()));
  ProgressBar bar = ProgressBar::bar(0, "{msg} [{bar:30.cyan}] {pos}/{len}",
                                     "downloading ovix " + latest, mode != OutputMode::Human);
  auto archive = download_release_archive(
      *asset, [&](std::optional<std::uint64_t> length, std::uint64_t advanced) {
        if (length) bar.set_length(*length);
        if (advanced > 0) bar.inc(advanced);
      });
  if (!archive) return fail(std::move(archive.error()));
  bar.finish_and_clear();
  if (interrupted()) return fail(CommandFailure(interrupted_connect_error()));
  auto binary = extract_release_binary(archive->path(), target->parent_path());
  archive = OwnedFile();  // the archive goes right after extraction, whatever its outcome
  if (!binary) return fail(std::move(binary.error()));
  const auto check_limit = version_check_limit();
  if (auto replaced =
          verify_and_replace_executable(std::move(*binary), latest, *target, check_limit);
      !replaced) {
    return fail(std::move(replaced.error()));
  }

  // The program is replaced: the update is reported, whatever stop comes from here. A stop
  // leaves out the skills' steps that have not begun (their sync script, once started, ends
  // at the stop), and the report tells the skills as they then are.
  const SkillsReport status = skills_status_for(latest);
  report.skills = status;
  if (status.status == SkillStatus::UpdateRequired && !interrupted()) {
    auto synced = spawn_sync_script(latest);
    if (interrupted()) {
      report.skills = skills_status_for(latest);
    } else if (!synced) {
      print_warning("failed to sync Ovix CLI Skills: " + synced.error().text());
      print_reinstall_footer(ReinstallAfter::SkillsSync);
    } else {
      report.stale_skills = cleanup_stale_skills(latest);
      report.skills = skills_status_for(latest);
      if (report.skills.status != SkillStatus::UpToDate && !interrupted()) {
        print_warning(kStillNotCurrent);
        print_reinstall_footer(ReinstallAfter::SkillsSync);
      }
    }
  } else if (!interrupted()) {
    report.stale_skills = cleanup_stale_skills(latest);
    report.skills = skills_status_for(latest);
  }
  report.action = UpdateAction::Upgraded;
  return render(mode, report, 0);
}

}  // namespace ovix::cli::update

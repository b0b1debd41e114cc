/*
 * Finds installed companion skills that a release has dropped and moves them into a backup folder.
 * The release's names come from the GitHub contents API and the installed skills from a directory
 * scan; what is installed but not listed becomes a candidate, and a version comparison then
 * decides between moving and keeping it. The listing has to succeed first, since without it no
 * skill can be told to be stale. Problems on the way end up in records and warnings instead of
 * stopping the command.
 */
#include "commands/update/stale_skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/interrupt.hpp"
#include "commands/update/release.hpp"
#include "core/codec/json_text.hpp"
#include "core/documents/skills_listing.hpp"
#include "doctor/release_lookup.hpp"
#include "output/diagnostics.hpp"
#include "platform/temp_entry.hpp"

namespace ovix::cli::update {

// A failure to read or parse the body gets an outer context naming that stage, which is the text
// the cleanup's warning later shows; a failed request is passed on as github_get reported it.
Result<std::vector<std::string>, CommandFailure> list_release_skills(std::string_view target) {
  auto repo = update_repo();
  if (!repo) return fail(CommandFailure(repo.error()));
  // The "v" of the tag is added here: target "2026.11.23" asks for `ref=v2026.11.23`, so the
  // target has to come without a prefix.
  const std::string url = doctor::releases_api_base() + "/repos/" + *repo +
                          "/contents/skills?ref=v" + std::string(target);
  auto response = github_get(url, std::chrono::seconds(10));
  if (!response) return fail(std::move(response.error()));
  auto body = response->read_all(kApiBodyLimit);
  if (!body)
    return fail(
        CommandFailure(body.error().message).context("failed to read GitHub contents response"));
  auto listing = core::codec::from_json_text<std::vector<core::documents::Entry>>(*body);
  if (!listing) {
    return fail(
        CommandFailure(listing.error().text()).context("failed to parse GitHub contents response"));
  }
  std::vector<std::string> names;
  for (auto& e : skill_dir_filter(*listing)) names.push_back(std::move(e.name));
  return names;
}

std::vector<InstalledSkill> find_stale_skills(const std::filesystem::path& dir,
                                              const std::vector<std::string>& release_skills) {
  std::vector<InstalledSkill> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing or unreadable folder yields no candidates rather than an error.
  if (ec) return out;
  // An increment that fails turns the iterator into the end iterator, so a read error midway ends
  // the scan with the skills found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!companion_skill_name(name)) continue;
    std::error_code dir_ec;
    if (!std::filesystem::is_directory(it->path(), dir_ec)) continue;
    if (std::find(release_skills.begin(), release_skills.end(), name) != release_skills.end())
      continue;
    if (auto skill = read_companion_skill(it->path())) out.push_back(std::move(*skill));
  }
  // Directory order is unspecified; sorting makes the order of moves, records and warnings
  // predictable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Recurses depth first and stops at the first error, leaving in `to` what was copied so far.
// Folders and files that already exist there are accepted, the files being overwritten, but a link
// whose name is already taken is an error.
std::error_code copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return ec;
  std::filesystem::directory_iterator it(from, ec);
  if (ec) return ec;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Asks for the entry's own type without following links. Following them would copy the
    // contents behind a link to a folder, and a link to a parent folder would send the recursion
    // back into the tree.
    const auto status = it->symlink_status(ec);
    if (ec) return ec;
    const auto target = to / it->path().filename();
    if (std::filesystem::is_directory(status)) {
      if ((ec = copy_dir_all(it->path(), target))) return ec;
    } else if (std::filesystem::is_symlink(status)) {
      std::filesystem::copy_symlink(it->path(), target, ec);
    } else {
      std::filesystem::copy_file(it->path(), target,
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (ec) return ec;
  }
  // Still holds the error of a failed increment, which leaves the loop through its condition and
  // not through the checks inside.
  return ec;
}

Result<void, std::string> move_dir(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return {};
  // After an error other than cross-device, such as a missing permission, nothing has been copied
  // or removed.
  if (ec != std::errc::cross_device_link) return fail(ec.message());
  if (const auto copy = copy_dir_all(from, to)) return fail(copy.message());
  // Removal starts only after the whole tree was copied, so a copy that breaks off leaves the
  // source as it was.
  std::filesystem::remove_all(from, ec);
  if (ec) {
    return fail(
        fmt::format("failed to remove source directory {}: {}. The source may be partially "
                    "removed. A complete copy remains at {}",
                    from.string(), ec.message(), to.string()));
  }
  return {};
}

// Gives one record for each candidate, in the given order. A failed move marks its own record and
// the loop goes on with the next candidate.
std::vector<StaleSkill> move_stale_skills(const std::filesystem::path& dir,
                                          const std::vector<InstalledSkill>& candidates,
                                          std::string_view target,
                                          const std::filesystem::path& backup) {
  std::vector<StaleSkill> out;
  std::optional<std::string> backup_error;
  bool backup_tried = false;
  for (const auto& c : candidates) {
    StaleSkill record{c.name, c.version, StaleAction::Kept, std::nullopt, std::nullopt};
    // For target 2026.11.23, versions 2026.11.9 and 2026.11.23 pass and are moved, while 2026.12.5
    // is kept. A missing or incomparable version fails the test too and leaves the record at Kept.
    if (c.version && version_at_least(target, *c.version)) {
      // The folder is tried once, when the first movable candidate comes up, so a run that keeps
      // everything leaves no empty folder behind. An error from that one try is given to each
      // later movable candidate as well.
      if (!backup_tried) {
        backup_tried = true;
        std::error_code ec;
        std::filesystem::create_directories(backup, ec);
        if (ec) backup_error = ec.message();
      }
      if (backup_error) {
        record.action = StaleAction::Failed;
        record.error = backup_error;
      } else {
        const auto destination = backup / c.name;
        if (auto moved = move_dir(dir / c.name, destination)) {
          record.action = StaleAction::Moved;
          record.path = destination.string();
        } else {
          record.action = StaleAction::Failed;
          record.error = moved.error();
        }
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Builds the path without creating it. The stamp counts whole seconds, so two calls for the same
// target within one second give the same path.
std::filesystem::path stale_backup_dir(std::string_view target) {
  const std::filesystem::path temp = platform::temp_folder();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return temp / fmt::format("ovix-stale-skills-{}-{}", target, stamp);
}

std::vector<StaleSkill> cleanup_stale_skills_in(
    const std::filesystem::path& dir, std::string_view target,
    const Result<std::vector<std::string>, CommandFailure>& listed,
    const std::filesystem::path& backup) {
  if (!listed) {
    // The front of the chain is the outermost context; the causes below it are left out of the
    // warning.
    const std::string outer =
        listed.error().chain.empty() ? std::string() : link_text(listed.error().chain.front());
    print_warning(fmt::format(
        "failed to list Skills of v{}, stale Skills directories left in place: {}", target, outer));
    return {};
  }
  const auto candidates = find_stale_skills(dir, *listed);
  for (const auto& c : candidates) {
    // This test has to stay the same as the one in move_stale_skills, or a skill would be moved
    // unannounced, or announced as stale and then kept.
    if (c.version && version_at_least(target, *c.version)) {
      print_warning(
          fmt::format("stale Skills directory \"{}\" is not part of v{}", c.name, target));
    }
  }
  auto records = move_stale_skills(dir, candidates, target, backup);
  for (const auto& r : records) {
    switch (r.action) {
      case StaleAction::Moved:
        print_warning(
            fmt::format("moved stale Skills directory \"{}\" to {}", r.name, r.path.value_or("")));
        break;
      case StaleAction::Kept: {
        // A kept skill has already failed the test of target against version, so equality is ruled
        // out and success here means strictly newer, as 2026.12.5 against 2026.11.23. When both
        // directions fail, as with "v1" or no version, the two cannot be ordered.
        const std::string reason =
            r.version && version_at_least(*r.version, target)
                ? fmt::format("local version {} is newer than v{}", *r.version, target)
                : fmt::format("local version {} cannot be compared with v{}",
                              r.version.value_or("unknown"), target);
        print_warning(fmt::format("kept Skills directory \"{}\" in place: {}", r.name, reason));
        break;
      }
      case StaleAction::Failed:
        print_warning(fmt::format("failed to move stale Skills directory \"{}\": {}", r.name,
                                  r.error.value_or("")));
        break;
    }
  }
  return records;
}

std::vector<StaleSkill> cleanup_stale_skills(std::string_view target) {
  const auto dir = skills_dir();
  if (!dir) return {};
  const auto listed = list_release_skills(target);
  // Has to come before `listed` is used, because a stopped request may look like a failed listing
  // and would then print that warning.
  if (interrupted()) return {};  // the listing was given up: nothing to tell, nothing moved
  return cleanup_stale_skills_in(*dir, target, listed, stale_backup_dir(target));
}

}  // namespace ovix::cli::update

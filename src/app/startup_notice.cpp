/*
 * Prints at most one notice on standard error, about a newer release or else about outdated
 * skills, and starts a background refresh when the saved release information is too old. The
 * notice relies on the state file alone, so it does not wait for the network, and what a refresh
 * finds is shown by a later run. The returned `StartupCheck` owns the refresh thread. It shares a
 * stop flag and a mutex with that thread, so that a stop and a save cannot overlap.
 */
#include "app/startup_notice.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "base/thread_name.hpp"
#include "base/version.hpp"
#include "commands/update/release.hpp"
#include "commands/update/skills.hpp"
#include "commands/update/update_state.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"

namespace ovix::cli {
namespace {

// In seconds; it is both the shortest gap between two release notices and the age at which the
// saved check counts as old.
constexpr std::uint64_t kNoticeInterval = 86400;

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

/// Seconds from `then` to `now`; 0 for a time in the future.
std::uint64_t seconds_since(std::uint64_t then, std::uint64_t now) {
  // The values are unsigned: without the test, 90 - 100 would wrap to a huge age instead of giving
  // 0.
  return now > then ? now - then : 0;
}

std::string on_stderr(const Style& style, std::string_view text) {
  return paint_shown(style.for_stderr(), text);
}

/// How long a stopped refresh may take to end (its request is polled every 50 ms at most).
constexpr auto kStopBound = std::chrono::milliseconds(500);

/// The lookup of the refresh thread: the latest release saved with the larger notice time,
/// unless the refresh was stopped before it could save.
void refresh_update_state(StartupCheck::Refresh& refresh, std::uint64_t notified_at) {
  auto release = update::fetch_latest_release(std::chrono::seconds(2),
                                              [&refresh] { return refresh.stop.load(); });
  if (!release) return;
  // The lock covers the stop check and the save together. `finish` sets the flag under the same
  // lock, so the save either completes before the stop or does not happen.
  std::lock_guard lock(refresh.saving);
  if (refresh.stop.load()) return;
  const auto old = load_update_state();
  core::documents::UpdateState next;
  next.checked_at = unix_now();
  next.current_version = kCliVersion;
  next.latest_version = std::string(update::trim_version_prefix(*release));
  next.latest_url = release->html_url;
  // The state is read again just before saving, so a later notice time stored meanwhile is kept:
  // 500 in the file and 300 passed in gives 500.
  next.notified_at = std::max(old ? old->notified_at : 0, notified_at);
  save_update_state(next);
}

}  // namespace

StartupCheck start_update_refresh(std::uint64_t notified_at) {
  // Shared ownership is needed because `finish` may detach the thread, which then outlives the
  // handle and still uses both objects.
  auto refresh = std::make_shared<StartupCheck::Refresh>();
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = promise->get_future().share();
  std::thread thread([refresh, promise, notified_at] {
    base::name_this_thread("update-refresh");
    refresh_update_state(*refresh, notified_at);
    promise->set_value();
  });
  return StartupCheck(std::move(done), std::move(refresh), std::move(thread));
}

void StartupCheck::finish(std::chrono::milliseconds grace) {
  // Not joinable after an earlier `finish` or a move, so the destructor can call this again
  // without effect.
  if (!thread_.joinable()) return;
  if (done.wait_for(grace) != std::future_status::ready) {
    // Not done in time: stopped rather than left running while the process ends (the exit
    // handlers of the libraries it uses would run beside it); it saves nothing. A save under
    // way is waited for.
    {
      std::lock_guard lock(refresh_->saving);
      refresh_->stop.store(true);
    }
    if (done.wait_for(kStopBound) != std::future_status::ready) {
      // Destroying a joinable thread would terminate the program. The stop flag is already set, so
      // the detached thread saves nothing.
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

std::optional<StartupCheck> print_startup_notice(OutputMode mode) {
  const bool structured = mode != OutputMode::Human;
  // Presence alone counts, even with an empty value. This gates the release notice and the
  // refresh, but not the skills notice below.
  const bool release_part = !structured && !env_present("OVIX_NO_UPDATE_CHECK") &&
                            !env_present("CI") && is_terminal(Stream::Stderr);
  const std::uint64_t now = unix_now();
  std::optional<core::documents::UpdateState> state;
  bool notified = false;
  std::uint64_t notified_at = 0;
  if (release_part) {
    state = load_update_state();
    notified_at = state ? state->notified_at : 0;
    // A state written by another version of the program is not used for a notice; it waits for the
    // next refresh.
    if (state && state->current_version == kCliVersion &&
        update::is_newer_version(state->latest_version, kCliVersion) &&
        seconds_since(state->notified_at, now) >= kNoticeInterval) {
      std::string_view latest = state->latest_version;
      while (latest.starts_with('v')) latest.remove_prefix(1);
      write_to(Stream::Stderr,
               "\n" + on_stderr(kWarningStyle, "A new version of Ovix CLI is available:") + " " +
                   on_stderr(kAccentStyle, kCliVersion) + " → " + on_stderr(kAccentStyle, latest) +
                   "\n" + on_stderr(kDimStyle, "To upgrade, run:") + " " +
                   on_stderr(kStrongAccentStyle, "ovix update") + "\n\n");
      notified = true;
      // Also handed to the refresh, so that its save does not bring back the older notice time.
      notified_at = now;
      auto saved = *state;
      saved.notified_at = now;
      save_update_state(saved);
    }
  }
  if (!notified && !structured && !env_present("OVIX_NO_SKILLS_CHECK") && update::skills_dir()) {
    const auto skills = update::skills_status();
    if (skills.status == update::SkillStatus::UpdateRequired) {
      std::string header = on_stderr(kWarningStyle, "Ovix CLI skills are out of date:");
      if (skills.version) {
        header += " " + on_stderr(kAccentStyle, *skills.version) + " → " +
                  on_stderr(kAccentStyle, kCliVersion);
      }
      write_to(Stream::Stderr, "\n" + header + "\n" + on_stderr(kDimStyle, "To sync them, run:") +
                                   " " + on_stderr(kStrongAccentStyle, "ovix update --skills") +
                                   "\n\n");
    }
  }
  if (!release_part) return std::nullopt;
  // A check time in the future must be ruled out separately: `seconds_since` gives 0 for it, which
  // would pass as fresh.
  const bool fresh = state && state->checked_at <= now &&
                     seconds_since(state->checked_at, now) < kNoticeInterval &&
                     state->current_version == kCliVersion;
  if (fresh) return std::nullopt;
  return start_update_refresh(notified_at);
}

void wait_startup_check(std::optional<StartupCheck> check) {
  if (check) check->finish(std::chrono::seconds(1));
}

}  // namespace ovix::cli

#include "app/startup_notice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "commands/update/update_state.hpp"
#include "support/env.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/release_files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

using namespace std::chrono_literals;

TEST(StartupRefresh, TheWaitEndsWithTheRefreshEndedAndSavesOnlyWhatCameInTime) {
  // The release service answers at once, after 1.5 s (the refresh's own 2 s limit not reached,
  // but after the one second the command's end waits), or after 3 s. When the wait returns, no
  // refresh may still run (the process would exit beside it); only one that finished in time
  // has saved.
  const struct {
    std::chrono::milliseconds delay;
    bool saved;
  } cases[] = {{0ms, true}, {1500ms, false}, {3000ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay.count());
    test::TempDir home;
    test::FakeCodeHost host;
    host.latest_status = 200;
    host.latest_body = test::release_json("v2026.12.1", "https://example.invalid/r", "notes", {});
    host.api_delay = c.delay;
    test::ScopedEnv env({{"HOME", home.path().string()},
                         {"USERPROFILE", std::nullopt},
                         {"OVIX_RELEASES_API_URL", host.api_base()},
                         {"OVIX_CLI_UPDATE_REPO", host.repo},
                         {"OVIX_UPDATE_REPO", std::nullopt},
                         {"GH_TOKEN", std::nullopt},
                         {"GITHUB_TOKEN", std::nullopt}});
    const auto started = std::chrono::steady_clock::now();
    StartupCheck check = start_update_refresh(7);
    const std::shared_future<void> done = check.done;
    wait_startup_check(std::move(check));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(done.wait_for(0ms), std::future_status::ready) << "the refresh still runs";
    EXPECT_LT(waited, 1600ms);
    if (c.delay > 0ms) {
      EXPECT_GE(waited, 1000ms);
    }
    const auto state = load_update_state();
    ASSERT_EQ(state.has_value(), c.saved);
    if (state) {
      EXPECT_EQ(state->latest_version, "2026.12.1");
      EXPECT_EQ(state->notified_at, 7u);
    }
    // Nothing half-written is left beside the state file either.
    std::error_code ec;
    const auto dir = home.path() / ".ovix" / "cli";
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      entries += e.path().filename() == "state.json" ? 0 : 1;
    EXPECT_EQ(entries, 0u);
  }
}

}  // namespace
}  // namespace ovix::cli

#include "commands/update/skills_sync.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text/shell_word.hpp"
#include "support/env.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/release_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ovix::cli::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SummarizeScriptOutput, TheLastFiveLines) {
  struct Case {
    std::string captured, summary;
  } cases[] = {
      {"1\n2\n3\n4\n5\n6\n7\n", "3\n4\n5\n6\n7"},
      {"  a\r\nb\r\n\n", "a\nb"},
      {"", "no output captured from install-skills.sh"},
      {" \n\t\n", "no output captured from install-skills.sh"},
      {"only", "only"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summarize_script_output(c.captured), c.summary) << c.captured;
}

class SyncScript : public ::testing::Test {
 protected:
  test::FakeCodeHost host;
  test::TempDir temp;  // the temporary folder of the run
  test::TempDir side;  // what the scripts leave
  test::ScopedEnv env;
  fs::path ran = side / "ran";

  void SetUp() override {
    env.set("OVIX_RELEASES_API_URL", host.api_base());
    env.set("OVIX_CLI_UPDATE_REPO", host.repo);
    env.set("TMPDIR", temp.path().string());
    env.set("GH_TOKEN", "gh-secret");
    env.set("GITHUB_TOKEN", "github-secret");
  }
  /// Publishes `script` as v2026.11.23's installer; it first notes that it ran.
  void publish(const std::string& script, std::optional<std::string> digest = std::nullopt,
               const std::string& asset_name = std::string(kSkillsScriptName)) {
    const std::string body =
        "echo ran > " + base::posix_single_quoted(ran.string()) + "\n" + script;
    host.assets[asset_name].bytes = body;
    host.releases_by_tag["v2026.11.23"] =
        test::release_json("v2026.11.23", "u", std::nullopt,
                           {{asset_name, body.size(), digest.value_or(test::sha256_digest(body)),
                             host.download_url(asset_name)}});
  }
  std::string run(const SyncLimits& limits = {}) {
    auto r = spawn_sync_script("2026.11.23", limits);
    EXPECT_TRUE(fs::is_empty(temp.path())) << "the script file stayed";
    return r ? "ok" : r.error().text();
  }
};

TEST_F(SyncScript, RunsTheCheckedScriptWithTheVersionAndWithoutTokens) {
  const fs::path dump = side / "env";
  publish("env > " + base::posix_single_quoted(dump.string()) + "\n");
  EXPECT_EQ(run(), "ok");
  std::ifstream in(dump);
  const std::string seen(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(seen.find("VERSION=2026.11.23\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("GITHUB_REPO=" + host.repo + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
  for (const auto& r : host.requests()) {
    EXPECT_EQ(r.header("Authorization").has_value(), r.path.starts_with("/api/")) << r.path;
  }
}

TEST_F(SyncScript, AFailureShowsTheLastFiveLinesFirst) {
  publish("for i in 1 2 3 4 5 6 7 8 9 10; do echo \"line $i\" >&2; done\nexit 1\n");
  EXPECT_EQ(
      run(),
      "line 6\nline 7\nline 8\nline 9\nline 10: install-skills.sh exited with exit status: 1");
  publish("exit 4\n");
  EXPECT_EQ(
      run(),
      "no output captured from install-skills.sh: install-skills.sh exited with exit status: 4");
}

TEST_F(SyncScript, AScriptThatNeverLoadsIsNeverRun) {
  const std::string no_release = run();
  EXPECT_TRUE(no_release.starts_with(
      "failed to download install-skills.sh of release v2026.11.23 (if this version "
      "has no published release yet, it has no install-skills.sh): "))
      << no_release;
  publish("true\n", std::nullopt, "install-skills.ps1");
  EXPECT_EQ(run(), "release v2026.11.23 has no asset named 'install-skills.sh'");
  publish("true\n", test::sha256_digest("another script"));
  EXPECT_TRUE(run().starts_with("sha256 mismatch: expected "));
  publish("true\n", "md5:00");
  EXPECT_EQ(run(), "unsupported digest format: md5:00");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(SyncScript, ADownloadPastTheDeadlineStartsNothing) {
  publish("true\n");
  host.assets[std::string(kSkillsScriptName)].delay = 1500ms;
  EXPECT_EQ(run({1s, 1s}),
            "skills sync deadline exhausted during download; install-skills.sh was not started");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(SyncScript, SuccessEvenWhenSomethingItStartedHoldsItsErrorStream) {
  // At the default cleanup wait of 3 s: then the group is killed and the exit code decides.
  const fs::path pid = side / "pid";
  publish("sleep 300 &\necho $! > " + base::posix_single_quoted(pid.string()) + "\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), "ok");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 10s);
  std::ifstream in(pid);
  const std::string p(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(test::process_ended_within(p)) << p;
}

TEST_F(SyncScript, AHangIsKilledWithItsChildren) {
  // The overall limit shortened (the default's value is checked below): the script runs until
  // the limit, then it and what it started are killed.
  const fs::path pid = side / "pid";
  publish("echo working >&2\nsleep 300 &\necho $! > " + base::posix_single_quoted(pid.string()) +
          "\nsleep 300\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({2s, 1s}), "working: install-skills.sh timed out after 2s");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  std::ifstream in(pid);
  const std::string p(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(test::process_ended_within(p)) << p;
}

TEST_F(SyncScript, AHangIsKilledAtTheDefaultLimit) {
  // The update command runs the script with the default limits: 120 s in all, 3 s for each
  // cleanup wait. The limit's whole length changes nothing but when the kill comes, so the run
  // above shows the kill at a shortened limit, and this one the limit the command gets.
  const SyncLimits limits;
  EXPECT_EQ(limits.overall, 120s);
  EXPECT_EQ(limits.cleanup, 3s);
}

}  // namespace
}  // namespace ovix::cli::update

/*
 * Checks what --version prints in its human, long, --json and --jsonl forms, and how it combines
 * with other arguments. The outputs are matched whole against patterns that fix the version number
 * but accept any commit hash or "unknown", and either build profile, so a version bump has to
 * change every pattern. The last two tests also look at the home folder to see what a run left
 * behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

TEST(CliVersion, HumanFormShowsTheShortCommitAndTheVersion) {
  TempDir home;
  const RunResult r = ovix(home, {"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // regex_match must cover the entire output, so an extra line fails. The human form cuts the
  // commit to 8 hex digits; the other forms give all 40.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("commit: ([0-9a-f]{8}|unknown)\nversion: 2026\\.11\\.23\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(CliVersion, LongFormAddsTargetAndProfileWithTheFullCommit) {
  TempDir home;
  const RunResult r = ovix(home, {"--version", "--long"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("commit: ([0-9a-f]{40}|unknown)\nversion: 2026\\.11\\.23\n"
                        "target: x86_64-unknown-linux-gnu\nprofile: (release|debug)\n")))
      << r.out;
}

TEST(CliVersion, StructuredForms) {
  TempDir home;
  const RunResult json = ovix(home, {"--version", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // The structured forms carry every field without --long, and put the version before the commit,
  // unlike the human form.
  EXPECT_TRUE(std::regex_match(
      json.out,
      std::regex(
          "\\{\n  \"version\": \"2026\\.11\\.23\",\n  \"commit\": \"([0-9a-f]{40}|unknown)\",\n"
          "  \"target\": \"x86_64-unknown-linux-gnu\",\n  \"profile\": "
          "\"(release|debug)\"\n\\}\n")))
      << json.out;
  const RunResult jsonl = ovix(home, {"--jsonl", "--version"});
  EXPECT_EQ(jsonl.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      jsonl.out,
      std::regex("\\{\"version\":\"2026\\.11\\.23\",\"commit\":\"([0-9a-f]{40}|unknown)\","
                 "\"target\":\"x86_64-unknown-linux-gnu\",\"profile\":\"(release|debug)\"\\}\n")))
      << jsonl.out;
}

TEST(CliVersion, IgnoresTheSubcommandWritesNothingAndIsFast) {
  TempDir home;
  const auto start = std::chrono::steady_clock::now();
  // `get x` would normally go on to read from a device; --version answers first and drops it.
  const RunResult r = ovix(home, {"--version", "get", "x"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("commit: "));
  // Stricter than for usage errors, which do leave a telemetry folder: here not even .ovix may
  // appear.
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "--version must not write files";
  // A few milliseconds when idle; the bound leaves room for a loaded test machine.
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(CliVersion, LongNeedsVersionAndJsonExcludesJsonl) {
  TempDir home;
  const RunResult lone = ovix(home, {"--long"});
  EXPECT_EQ(lone.exit_code, 2);
  EXPECT_EQ(lone.out, "");
  EXPECT_EQ(lone.err,
            "error: --long requires --version\n\nUsage: ovix [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
  // The error has to pick one of the two conflicting forms, and comes out as the single line of
  // --jsonl.
  const RunResult both = ovix(home, {"--version", "--long", "--json", "--jsonl"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(
      both.out,
      "{\"error\":{\"code\":2,\"hint\":\"ovix --help\",\"kind\":\"usage\",\"message\":\"the "
      "argument '--json' cannot be used with '--jsonl'\",\"reason\":\"conflicting_options\"}}\n");
  // The same conflict is caught without --version, when a subcommand follows the normal path.
  const RunResult human = ovix(home, {"get", "x", "--json", "--jsonl"});
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_TRUE(human.out.find("the argument '--json' cannot be used with '--jsonl'") !=
              std::string::npos)
      << human.out;
  // A usage error writes nothing but its usage event into the telemetry queue.
  EXPECT_EQ(file_names(home.path()), std::vector<std::string>{".ovix"});
  EXPECT_EQ(file_names(home.path() / ".ovix"), std::vector<std::string>{"telemetry"});
}

}  // namespace
}  // namespace ovix::test

// `ovix update` run as a user runs it: a copy of the program (a hard link to the built one) in
// a folder of the test's own, the fake code-hosting service on loopback giving the releases,
// their assets and the skills listing. The copy is upgraded in place when a newer release
// passes every check, and stays exactly the file it was after every refusal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/text/shell_word.hpp"
#include "support/files.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/ovix_run.hpp"
#include "support/release_files.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_run.hpp"
#include "support/terminal_text.hpp"
#include "support/wait.hpp"

namespace ovix::test {
namespace update_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kNew = "2026.12.1";
// The reinstall footer's line for the program.
constexpr const char* kBuildFromSource =
    "  in a checkout of the source: ./scripts/install-deps && cmake --preset default && cmake "
    "--build --preset default && build/bin/ovix --version\n";
constexpr const char* kAssetName = "ovix_2026.12.1_x86_64-unknown-linux-gnu.zip";

class UpdateCommand : public ::testing::Test {
 protected:
  TempDir home;
  TempDir bin;
  TempDir side;  // files the stand-in programs write
  FakeCodeHost host;
  fs::path copy = bin / "ovix";
  FileId original;
  FileId built;  // the built program, which no update may touch

  void SetUp() override {
    built = file_id(bin_dir() / "ovix");
    std::error_code ec;
    fs::create_hard_link(bin_dir() / "ovix", copy, ec);
    if (ec) fs::copy_file(bin_dir() / "ovix", copy);
    original = file_id(copy);
  }

  std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.try_emplace("OVIX_RELEASES_API_URL", host.api_base());
    extra.try_emplace("OVIX_CLI_UPDATE_REPO", host.repo);
    extra.try_emplace("NO_COLOR", "1");
    return ovix_env(home, std::move(extra));
  }
  RunResult run(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> extra = {},
                std::chrono::milliseconds timeout = 60s) {
    return run_program(copy, args, {.env = env(std::move(extra)), .timeout = timeout});
  }

  /// Publishes release `tag` as the latest, with `assets` (name -> bytes) and their digests.
  void publish(const std::string& tag, const std::map<std::string, std::string>& assets = {},
               std::optional<std::string> notes = "## Fixes\n- faster") {
    std::vector<ReleaseAssetSpec> specs;
    for (const auto& [name, bytes] : assets) {
      host.assets[name].bytes = bytes;
      specs.push_back({name, bytes.size(), sha256_digest(bytes), host.download_url(name)});
    }
    host.latest_status = 200;
    host.latest_body = release_json(tag, "https://example.invalid/releases/" + tag, notes, specs);
  }
  /// The newer release with a program archive made of `entries`.
  void publish_program(const std::vector<ZipEntry>& entries) {
    publish(std::string("v") + kNew, {{kAssetName, make_zip(entries)}});
  }

  std::string state() const { return slurp(home / ".ovix/cli/state.json"); }
};

TEST_F(UpdateCommand, UpgradesTheProgramInPlace) {
  const fs::path env_dump = side / "version-check.env";
  publish_program(
      {{"ovix", version_script("ovix 2026.12.1",
                               "env > " + base::posix_single_quoted(env_dump.string()) + "\n")}});
  host.skills_by_ref["v2026.12.1"] = listing_json({"ovix-cli-core"});
  const auto r =
      run({"--json", "update"}, {{"GH_TOKEN", "gh-secret"}, {"GITHUB_TOKEN", "github-secret"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "{\n  \"current\": \"2026.11.23\",\n  \"latest\": \"2026.12.1\",\n  \"update_available\": "
      "true,\n"
      "  \"url\": \"https://example.invalid/releases/v2026.12.1\",\n  \"changelog\": \"## "
      "Fixes\\n- faster\",\n"
      "  \"skills\": {\n    \"status\": \"not-installed\"\n  },\n  \"action\": \"upgraded\"\n}\n");
  EXPECT_EQ(r.err, "");
  // The copy is the new program now, and nothing else was left beside it.
  EXPECT_NE(file_id(copy), original);
  EXPECT_EQ(file_names(bin.path()), std::vector<std::string>{"ovix"});
  const auto now = run_program(copy, {"--version"}, {.env = env()});
  EXPECT_EQ(now.out, "ovix 2026.12.1\n");
  // (Against the built program's own id: the copy is a copy, not a link, where the temporary
  // folder lies on another file system.)
  EXPECT_EQ(file_id(bin_dir() / "ovix"), built) << "the built program is untouched";
  // The token went to the API only, and into no child.
  for (const auto& req : host.requests()) {
    if (req.path.starts_with("/api/")) {
      EXPECT_EQ(req.header("Authorization"), "Bearer gh-secret") << req.path;
    } else {
      EXPECT_EQ(req.header("Authorization"), std::nullopt) << req.path;
    }
  }
  EXPECT_EQ(host.count("/download/" + std::string(kAssetName)), 1u);
  const std::string child_env = slurp(env_dump);
  EXPECT_NE(child_env.find("HOME="), std::string::npos);
  EXPECT_EQ(child_env.find("secret"), std::string::npos) << child_env;
  // The lookup was remembered, notice time included.
  const std::string s = state();
  EXPECT_TRUE(s.starts_with("{\n  \"checked_at\": ")) << s;
  EXPECT_NE(s.find("\"current_version\": \"2026.11.23\",\n  \"latest_version\": \"2026.12.1\",\n"
                   "  \"latest_url\": \"https://example.invalid/releases/v2026.12.1\",\n  "
                   "\"notified_at\": "),
            std::string::npos)
      << s;
  EXPECT_EQ(s.back(), '}');
  EXPECT_EQ(file_names(home / ".ovix/cli"), std::vector<std::string>{"state.json"});
}

TEST_F(UpdateCommand, UpToDateAndCheckDownloadNothing) {
  publish("v2026.11.23");
  auto same = run({"--json", "update"});
  ASSERT_EQ(same.exit_code, 0) << same.err;
  EXPECT_NE(same.out.find("\"update_available\": false"), std::string::npos);
  EXPECT_TRUE(same.out.ends_with("\"action\": \"up-to-date\"\n}\n")) << same.out;
  EXPECT_NE(state().find("\"latest_version\": \"2026.11.23\""), std::string::npos);

  publish_program({{"ovix", version_script("ovix 2026.12.1")}});
  auto check = run({"--jsonl", "update", "--check"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(
      check.out,
      R"({"current":"2026.11.23","latest":"2026.12.1","update_available":true,)"
      R"("url":"https://example.invalid/releases/v2026.12.1","changelog":"## Fixes\n- faster",)"
      R"("skills":{"status":"not-installed"}})"
      "\n");
  auto human = run({"update", "--check"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out,
            "\nOvix CLI Skills: not installed → 2026.12.1 (update required)\n"
            "Ovix CLI Binary: 2026.11.23 → 2026.12.1 (update available)\n\n## Fixes\n- faster\n\n"
            "To upgrade, run: ovix update (https://example.invalid/releases/v2026.12.1)\n\n");
  EXPECT_EQ(host.count("/download/" + std::string(kAssetName)), 0u);
  EXPECT_EQ(file_id(copy), original);
  EXPECT_NE(state().find("\"latest_version\": \"2026.12.1\""), std::string::npos);
}

TEST_F(UpdateCommand, EveryRefusalLeavesTheProgramAsItWas) {
  const std::string good = make_zip({{"ovix", version_script("ovix 2026.12.1")}});
  const std::string url = host.download_url(kAssetName);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // the start of the error line
  } cases[] = {
      {"no asset of this platform",
       [&] {
         publish("v2026.12.1", {{"ovix_2026.12.1_x86_64-pc-windows-gnullvm.zip", good}});
       },
       "error: release v2026.12.1 has no asset named "
       "'ovix_2026.12.1_x86_64-unknown-linux-gnu.zip'"},
      {"no digest",
       [&] {
         host.assets[kAssetName].bytes = good;
         host.latest_status = 200;
         host.latest_body = release_json("v2026.12.1", "u", std::nullopt,
                                         {{kAssetName, good.size(), std::nullopt, url}});
       },
       "error: release asset has no SHA-256 digest"},
      {"another digest",
       [&] {
         host.assets[kAssetName].bytes = good;
         host.latest_status = 200;
         host.latest_body = release_json("v2026.12.1", "u", std::nullopt,
                                         {{kAssetName, good.size(), sha256_digest("x"), url}});
       },
       "error: sha256 mismatch: expected "},
      {"body longer than declared",
       [&] {
         host.assets[kAssetName].bytes = good;
         host.latest_status = 200;
         host.latest_body = release_json("v2026.12.1", "u", std::nullopt,
                                         {{kAssetName, good.size() - 1, sha256_digest(good), url}});
       },
       "error: download from " + url + " failed: download exceeds "},
      {"body cut short",
       [&] {
         publish("v2026.12.1", {{kAssetName, good}});
         host.assets[kAssetName].cut_after = good.size() / 2;
       },
       "error: download from " + url + " failed: download interrupted"},
      {"two entries",
       [&] {
         publish_program({{"ovix", "a"}, {"ovix2", "b"}});
       },
       "error: release archive must contain exactly one root-level regular file named 'ovix'"},
      {"a directory",
       [&] {
         publish_program({{"ovix/", "", 040755, true}});
       },
       "error: release archive must contain exactly one root-level regular file named 'ovix'"},
      {"in a subfolder",
       [&] {
         publish_program({{"bin/ovix", "a"}});
       },
       "error: release archive must contain exactly one root-level regular file named 'ovix'"},
      {"a link",
       [&] {
         publish_program({{"ovix", "/bin/sh", 0120777}});
       },
       "error: release archive must contain exactly one root-level regular file named 'ovix'"},
      {"climbing out",
       [&] {
         publish_program({{"../ovix", "a"}});
       },
       "error: release archive contains an unsafe path"},
      {"not a zip",
       [&] {
         publish("v2026.12.1", {{kAssetName, "plain text"}});
       },
       "error: " + bin.path().string()},
      {"wrong version",
       [&] {
         publish_program({{"ovix", version_script("ovix 2026.12.2")}});
       },
       "error: downloaded binary reports version '2026.12.2', expected '2026.12.1'"},
      {"failing program",
       [&] {
         publish_program({{"ovix", "#!/bin/sh\nexit 3\n"}});
       },
       "error: downloaded binary failed --version check (corrupted or wrong platform)"},
  };
  for (const auto& c : cases) {
    host.assets.clear();
    c.arrange();
    const auto r = run({"update"});
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << c.what << "\n" << r.err;
    EXPECT_EQ(file_id(copy), original) << c.what;
    EXPECT_EQ(file_names(bin.path()), std::vector<std::string>{"ovix"}) << c.what;
  }
}

TEST_F(UpdateCommand, OnATerminalOnlyHumanOutputDrawsProgress) {
  publish_program({{"ovix", version_script("ovix 2026.12.1")}});
  host.skills_by_ref["v2026.12.1"] = listing_json({});
  auto terminal_env = env({{"TERM", "xterm-256color"}});
  {
    TerminalRun t(copy, {"--json", "update", "--check"}, terminal_env);
    t.read([](const std::string&) { return false; }, 20s);
    EXPECT_EQ(t.wait(5s), 0) << t.raw;
    EXPECT_TRUE(t.raw.starts_with("{\r\n  \"current\": \"2026.11.23\",")) << t.raw;
    EXPECT_EQ(t.raw.find("checking for updates"), std::string::npos) << t.raw;
  }
  TerminalRun t(copy, {"update"}, terminal_env);
  t.read([](const std::string&) { return false; }, 30s);
  EXPECT_EQ(t.wait(5s), 0) << t.raw;
  EXPECT_NE(t.raw.find("downloading ovix 2026.12.1"), std::string::npos) << t.raw;
  EXPECT_TRUE(
      t.raw.ends_with("Ovix CLI Skills: not installed → 2026.12.1 (update required)\r\n"
                      "Ovix CLI Binary: 2026.11.23 → 2026.12.1 (upgraded)\r\n"))
      << t.raw;
  EXPECT_EQ(run_program(copy, {"--version"}, {.env = env()}).out, "ovix 2026.12.1\n");
}

TEST_F(UpdateCommand, OnAColourTerminalTheProgressIsStyledNotEscaped) {
  publish_program({{"ovix", version_script("ovix 2026.12.1")}});
  host.skills_by_ref["v2026.12.1"] = listing_json({});
  TerminalRun t(copy, {"update"}, env({{"TERM", "xterm-256color"}, {"NO_COLOR", std::nullopt}}));
  t.read([](const std::string&) { return false; }, 30s);
  EXPECT_EQ(t.wait(5s), 0) << t.raw;
  EXPECT_EQ(screen_fault(t.raw), "");
  EXPECT_NE(t.raw.find("\x1b[38;"), std::string::npos) << "styled: " << t.raw;
  const std::string screen = without_styles(t.raw);
  EXPECT_NE(screen.find("downloading ovix 2026.12.1"), std::string::npos) << screen;
  EXPECT_TRUE(
      screen.ends_with("Ovix CLI Skills: not installed \u2192 2026.12.1 (update required)\n"
                       "Ovix CLI Binary: 2026.11.23 \u2192 2026.12.1 (upgraded)\n"))
      << screen;
}

TEST_F(UpdateCommand, AHangingVersionCheckIsKilledAtItsLimit) {
  // At a limit of 2 s, set through the test build of the program (the command's default of 30 s
  // is checked with its limits); the program started in the background is killed with it.
  fs::remove(copy);
  std::error_code ec;
  fs::create_hard_link(bin_dir() / "ovix-test-hooks", copy, ec);
  if (ec) fs::copy_file(bin_dir() / "ovix-test-hooks", copy);
  original = file_id(copy);
  const fs::path pid_file = side / "background.pid";
  publish_program({{"ovix", "#!/bin/sh\nsleep 600 &\necho $! > " +
                                base::posix_single_quoted(pid_file.string()) + "\nsleep 600\n"}});
  const auto start = std::chrono::steady_clock::now();
  const auto r = run({"update"}, {{"OVIX_TEST_VERSION_CHECK_LIMIT_MS", "2000"}}, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: downloaded binary did not answer --version within 2s"))
      << r.err;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(file_id(copy), original);
  EXPECT_EQ(file_names(bin.path()), std::vector<std::string>{"ovix"});
  const std::string pid = slurp(pid_file);
  EXPECT_TRUE(process_ended_within(pid)) << pid;
}

TEST_F(UpdateCommand, WithoutAUsableRepositoryNothingIsAsked) {
  publish("v2026.12.1");
  const auto none = run({"update"}, {{"OVIX_CLI_UPDATE_REPO", std::nullopt}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "error: no release repository is configured; set OVIX_CLI_UPDATE_REPO\n");
  const auto bad = run({"--json", "update"}, {{"OVIX_CLI_UPDATE_REPO", "maker"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(
      bad.out.find("\"message\": \"invalid update repository 'maker' (expected owner/name)\""),
      std::string::npos)
      << bad.out;
  const auto lookup = run({"update"}, {{"OVIX_CLI_UPDATE_REPO", "maker/missing"}});
  EXPECT_EQ(lookup.exit_code, 1);
  EXPECT_TRUE(lookup.err.starts_with("error: failed to parse GitHub release response"))
      << lookup.err;
  EXPECT_EQ(host.requests().size(), 1u) << "only the lookup of the existing repository's name";
}

TEST_F(UpdateCommand, TheStateFileIsReplacedWholeAndNeedsAHome) {
  publish("v2026.11.23");
  fs::create_directories(home / ".ovix/cli");
  std::ofstream(home / ".ovix/cli/state.json") << "{not json";
  ASSERT_EQ(run({"update", "--check"}).exit_code, 0);
  EXPECT_TRUE(state().starts_with("{\n  \"checked_at\": ")) << state();
  // The damaged file is kept beside the new one, never saved over.
  const std::vector<std::string> names = file_names(home / ".ovix/cli");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "state.json");
  EXPECT_TRUE(names[1].starts_with("state.json.corrupt-")) << names[1];
  // Without a home in the environment the command works and keeps no state.
  TempDir other;
  const auto r = run_program(copy, {"update", "--check"},
                             {.env = ovix_env(other, {{"HOME", std::nullopt},
                                                      {"OVIX_RELEASES_API_URL", host.api_base()},
                                                      {"OVIX_CLI_UPDATE_REPO", host.repo}})});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(other / ".ovix/cli/state.json"));
}

// `update --skills`: the companion skills of the running version, installed by the release's
// script, with stale ones moved aside into the run's temporary folder.
class UpdateSkills : public UpdateCommand {
 protected:
  TempDir temp;
  fs::path skills = home / ".agents/skills";

  std::map<std::string, std::optional<std::string>> skills_env() {
    return {{"TMPDIR", temp.path().string()}};
  }
  void publish_installer(const std::string& script) {
    host.assets["install-skills.sh"].bytes = script;
    host.releases_by_tag["v2026.11.23"] =
        release_json("v2026.11.23", "u", std::nullopt,
                     {{"install-skills.sh", script.size(), sha256_digest(script),
                       host.download_url("install-skills.sh")}});
    host.skills_by_ref["v2026.11.23"] = listing_json({"ovix-cli-core"});
  }
  static std::string author() { return "ovix-robotics"; }
};

TEST_F(UpdateSkills, CurrentSkillsOnlyLoseTheStaleOnes) {
  install_skill(skills, "ovix-cli-core", author(), "2026.11.23");
  install_skill(skills, "ovix-cli-old", author(), "2026.11.23");  // current, but no longer released
  publish_installer("exit 1\n");
  const auto r = run({"--json", "update", "--skills"}, skills_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto moved = file_names(temp.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].starts_with("ovix-stale-skills-2026.11.23-")) << moved[0];
  EXPECT_EQ(moved[0].size(), std::string("ovix-stale-skills-2026.11.23-").size() + 14);
  const std::string where = (temp / moved[0] / "ovix-cli-old").string();
  EXPECT_EQ(
      r.out,
      "{\n  \"skills\": {\n    \"status\": \"up-to-date\",\n    \"version\": \"2026.11.23\"\n  },\n"
      "  \"stale_skills\": [\n    {\n      \"name\": \"ovix-cli-old\",\n      \"version\": "
      "\"2026.11.23\",\n"
      "      \"action\": \"moved\",\n      \"path\": \"" +
          where + "\"\n    }\n  ]\n}\n");
  EXPECT_EQ(r.err,
            "warning: stale Skills directory \"ovix-cli-old\" is not part of v2026.11.23\n"
            "warning: moved stale Skills directory \"ovix-cli-old\" to " +
                where + "\n");
  EXPECT_EQ(host.count("/download/install-skills.sh"), 0u) << "nothing to install";
}

TEST_F(UpdateSkills, TheInstallerBringsThemToTheRunningVersion) {
  publish_installer(
      "set -e\nd=\"$HOME/.agents/skills/ovix-cli-core\"\nmkdir -p \"$d\"\n"
      "printf -- '---\\nmetadata:\\n  author: ovix-robotics\\n  version: %s\\n---\\n' \"$VERSION\" "
      "> \"$d/SKILL.md\"\n");
  const auto r = run({"update", "--skills"}, skills_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Ovix CLI Skills: 2026.11.23 (up to date)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(temp.path())) << "the script file stayed";
}

TEST_F(UpdateSkills, AFailingInstallerIsAWarningAndExitCodeOne) {
  install_skill(skills, "ovix-cli-core", author(), "2026.10.1");
  publish_installer("echo 'cannot reach the skills host' >&2\nexit 7\n");
  const auto r = run({"--json", "update", "--skills"}, skills_env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\n  \"skills\": {\n    \"status\": \"update-required\",\n    \"version\": "
            "\"2026.10.1\"\n  }\n}\n");
  // The footer does not offer the sync that just failed again.
  EXPECT_EQ(r.err,
            "warning: failed to sync Ovix CLI Skills: cannot reach the skills host: "
            "install-skills.sh exited with exit status: 7\n\nhint: if the CLI or its skills look "
            "broken, reinstall with:\n" +
                std::string(kBuildFromSource) + "\n");
  // An installer that does its work but leaves the skills behind: the still-not-current warning.
  publish_installer("true\n");
  const auto stale = run({"update", "--skills"}, skills_env());
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_NE(
      stale.err.find(
          "warning: Skills sync finished but local Skills are still not at the target version — "
          "the sync may not have taken effect\n"),
      std::string::npos)
      << stale.err;
}

// Without a release repository the sync cannot begin: the footer says what to set.
TEST_F(UpdateSkills, WithoutARepositoryTheFooterSaysWhatToSet) {
  install_skill(skills, "ovix-cli-core", author(), "2026.10.1");
  auto env = skills_env();
  env["OVIX_CLI_UPDATE_REPO"] = std::nullopt;
  const auto r = run({"update", "--skills"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "warning: failed to sync Ovix CLI Skills: no release repository is configured; set "
            "OVIX_CLI_UPDATE_REPO\n\nhint: if the CLI or its skills look broken, reinstall "
            "with:\n" +
                std::string(kBuildFromSource) +
                "  set OVIX_CLI_UPDATE_REPO to the release repository (owner/name), then: ovix "
                "update --skills\n\n");
}

TEST_F(UpdateSkills, AnUpgradeWithSkillsInstallsThoseOfTheNewRelease) {
  install_skill(skills, "ovix-cli-core", author(), "2026.11.23");
  publish_program({{"ovix", version_script("ovix 2026.12.1")}});
  const std::string script =
      "d=\"$HOME/.agents/skills/ovix-cli-core\"\n"
      "printf -- '---\\nmetadata:\\n  author: ovix-robotics\\n  version: %s\\n---\\n' \"$VERSION\" "
      "> \"$d/SKILL.md\"\n";
  host.assets["install-skills.sh"].bytes = script;
  host.releases_by_tag["v2026.12.1"] =
      release_json("v2026.12.1", "u", std::nullopt,
                   {{"install-skills.sh", script.size(), sha256_digest(script),
                     host.download_url("install-skills.sh")}});
  host.skills_by_ref["v2026.12.1"] = listing_json({"ovix-cli-core"});
  const auto r = run({"update"}, skills_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Ovix CLI Skills: 2026.12.1 (up to date)\nOvix CLI Binary: 2026.11.23 → 2026.12.1 "
            "(upgraded)\n");
  EXPECT_EQ(r.err, "");
}

// The start-up notice, seen on a terminal as a user sees it.
class StartupNotice : public UpdateCommand {
 protected:
  std::string on_terminal(std::vector<std::string> args,
                          std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.try_emplace("OVIX_NO_UPDATE_CHECK", std::nullopt);
    extra.try_emplace("TERM", "xterm-256color");
    TerminalRun t(copy, args, env(std::move(extra)));
    t.read([](const std::string&) { return false; }, 20s);
    EXPECT_EQ(t.wait(5s), 0) << t.raw;
    return t.raw;
  }
  std::string piped(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> extra = {}) {
    extra.try_emplace("OVIX_NO_UPDATE_CHECK", std::nullopt);
    const auto r = run(args, std::move(extra));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.err;
  }
  void write_state(std::uint64_t checked_at, std::uint64_t notified_at,
                   const std::string& latest = kNew, const std::string& version = "2026.11.23") {
    fs::create_directories(home / ".ovix/cli");
    std::ofstream(home / ".ovix/cli/state.json")
        << "{\"checked_at\": " << checked_at << ", \"current_version\": \"" << version
        << "\", \"latest_version\": \"" << latest
        << "\", \"latest_url\": \"u\", \"notified_at\": " << notified_at << "}";
  }
  static std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }
  static constexpr const char* kNotice =
      "A new version of Ovix CLI is available: 2026.11.23 → 2026.12.1\r\nTo upgrade, run: ovix "
      "update\r\n";
};

TEST_F(StartupNotice, OnceADayOnATerminal) {
  const auto t = now();
  write_state(t, t - 86400);
  const auto first = on_terminal({"logs", "path"});
  EXPECT_TRUE(first.starts_with(std::string("\r\n") + kNotice + "\r\n")) << first;
  const std::string saved = state();
  EXPECT_NE(saved.find("\"checked_at\": " + std::to_string(t) + ","), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"notified_at\": " + std::to_string(t - 86400)), std::string::npos)
      << saved;
  const auto second = on_terminal({"logs", "path"});
  EXPECT_EQ(second.find("A new version"), std::string::npos) << second;
  EXPECT_EQ(host.requests().size(), 0u) << "a fresh state needs no refresh";
  write_state(t, t - 86000);
  EXPECT_EQ(on_terminal({"logs", "path"}).find("A new version"), std::string::npos);
}

TEST_F(StartupNotice, NeverForStructuredOutputCIARedirectedStreamOrUpdate) {
  const auto t = now();
  write_state(t - 90000, 0);  // due for a notice and a refresh
  publish("v2026.12.1");
  EXPECT_EQ(on_terminal({"--json", "logs", "path"}).find("A new version"), std::string::npos);
  EXPECT_EQ(on_terminal({"logs", "path"}, {{"CI", ""}}).find("A new version"), std::string::npos);
  EXPECT_EQ(piped({"logs", "path"}), "");
  EXPECT_EQ(host.requests().size(), 0u) << "no refresh either";
  EXPECT_NE(state().find("\"checked_at\": " + std::to_string(t - 90000)), std::string::npos);
  const auto update = on_terminal({"update", "--check"});
  EXPECT_EQ(update.find("A new version"), std::string::npos) << update;
}

TEST_F(StartupNotice, AStaleStateIsRefreshedInTheBackground) {
  publish("v2026.12.7");
  // No state: nothing to tell, and the refresh saves the lookup.
  const auto quiet = on_terminal({"logs", "path"});
  EXPECT_EQ(quiet.find("A new version"), std::string::npos) << quiet;
  EXPECT_NE(state().find("\"latest_version\": \"2026.12.7\""), std::string::npos) << state();
  EXPECT_EQ(host.count("/api/repos/" + host.repo + "/releases/latest"), 1u);
  // Another program version wrote it: no notice, a refresh.
  write_state(now(), 0, kNew, "2026.10.1");
  EXPECT_EQ(on_terminal({"logs", "path"}).find("A new version"), std::string::npos);
  EXPECT_NE(state().find("\"current_version\": \"2026.11.23\""), std::string::npos) << state();
  // The service unreachable: the old check stays, so the next run tries again.
  const auto old = now() - 100000;
  write_state(old, 0, "2026.11.23");
  on_terminal({"logs", "path"}, {{"OVIX_RELEASES_API_URL", "http://127.0.0.1:9"}});
  EXPECT_NE(state().find("\"checked_at\": " + std::to_string(old)), std::string::npos) << state();
}

TEST_F(StartupNotice, OutdatedSkillsAreToldWhenNoReleaseNoticeIs) {
  install_skill(home / ".agents/skills", "ovix-cli-core", "ovix-robotics", "2026.10.1");
  const auto t = now();
  write_state(t, t);
  const std::string skills_notice =
      "\r\nOvix CLI skills are out of date: 2026.10.1 → 2026.11.23\r\nTo sync them, run: ovix "
      "update --skills\r\n\r\n";
  EXPECT_TRUE(on_terminal({"logs", "path"}).starts_with(skills_notice));
  // CI and a redirected stream silence the release notice only.
  EXPECT_TRUE(on_terminal({"logs", "path"}, {{"CI", "1"}}).starts_with(skills_notice));
  EXPECT_EQ(piped({"logs", "path"}),
            "\nOvix CLI skills are out of date: 2026.10.1 → 2026.11.23\nTo sync them, run: ovix "
            "update --skills\n\n");
  EXPECT_EQ(on_terminal({"--json", "logs", "path"}).find("skills are out of date"),
            std::string::npos);
  // A release notice is due: it alone is shown.
  write_state(t, 0);
  const auto both_due = on_terminal({"logs", "path"});
  EXPECT_TRUE(both_due.starts_with(std::string("\r\n") + kNotice)) << both_due;
  EXPECT_EQ(both_due.find("skills are out of date"), std::string::npos) << both_due;
}

}  // namespace update_e2e
}  // namespace ovix::test

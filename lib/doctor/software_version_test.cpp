/*
 * Checks how program versions are read, judged and summed up, from plain text up to real child
 * processes. The first tests feed fixed strings to the two parsers, and the next build version
 * records by hand to pin the status, summary and fix of each item and of the combined check. The
 * last three write small shell scripts into a temporary folder and make that folder the whole
 * PATH, so the probes meet only what a test put there. These tests change the environment of the
 * process and rely on real time limits, so they need slack on a slow machine.
 */
#include "doctor/software_version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/write.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using S = CheckStatus;

// Forty digits is the longest commit accepted. Its first eight, 01234567, are what an item summary
// shows, and its first seven serve as the short commit in the fake program below.
const std::string kCommit40 = "0123456789abcdef0123456789abcdef01234567";

// Version and commit are judged apart: a six-digit commit is dropped while the version beside it
// is kept. The plain "ovix" form needs three version parts, so "ovix 1.2" gives no version, and a
// leading "v" is removed.
TEST(SoftwareVersion, CliOutputForms) {
  const struct {
    const char* output;
    std::optional<std::string> version, commit;
  } cases[] = {
      {"commit: 4bf1c5ba\nversion: 2026.11.23\n", "2026.11.23", "4bf1c5ba"},
      {"ovix 1.2.3\n", "1.2.3", std::nullopt},
      {"ovix v1.2.3-rc.1 (build)\n", "1.2.3-rc.1", std::nullopt},
      {"commit: abcdef\nversion: 1.0.0", "1.0.0", std::nullopt},  // 6 digits: ignored
      {"commit: 0123456789abcdef0123456789abcdef01234567\nversion: 2.0.0", "2.0.0", kCommit40},
      {"commit: xyz1234\novix 1.2\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto parsed = parse_cli_version_output(c.output);
    EXPECT_EQ(parsed.version, c.version);
    EXPECT_EQ(parsed.commit, c.commit);
  }
}

// The record is stricter than the command-line text: a commit of "abc" fails the whole record,
// even with a good version. Null and "unknown" both count as no commit and leave the version
// installed. Text around the record is ignored, but zero or two records are a failure, even when
// the two are identical.
TEST(SoftwareVersion, SdkProtocolRecord) {
  const struct {
    std::string output;
    VersionStatus status;
    std::string text;  // version or reason
    std::optional<std::string> commit;
  } cases[] = {
      {R"(OVIX_SDK_PROBE {"status":"installed","version":"1.4.0","commit":null})",
       VersionStatus::Installed, "1.4.0", std::nullopt},
      {"noise\nOVIX_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.4.0\",\"commit\":\"" +
           kCommit40 + "\"}\n",
       VersionStatus::Installed, "1.4.0", kCommit40},
      {R"(OVIX_SDK_PROBE {"status":"installed","version":"1.4.0","commit":"unknown"})",
       VersionStatus::Installed, "1.4.0", std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"not_installed"})", VersionStatus::NotInstalled,
       "ovix_sdk 未安装", std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"failed","error":"boom"})", VersionStatus::Failed, "boom",
       std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"failed"})", VersionStatus::Failed, "SDK import failed",
       std::nullopt},
      {"OVIX_SDK_PROBE {\"status\":\"not_installed\"}\nOVIX_SDK_PROBE "
       "{\"status\":\"not_installed\"}",
       VersionStatus::Failed, "python3 ovix_sdk probe: expected exactly one protocol record",
       std::nullopt},
      {"nothing", VersionStatus::Failed,
       "python3 ovix_sdk probe: expected exactly one protocol record", std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"installed"})", VersionStatus::Failed,
       "python3 ovix_sdk probe: missing version", std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"installed","version":"1.4"})", VersionStatus::Failed,
       "python3 ovix_sdk probe: invalid version", std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"installed","version":"1.4.0","commit":"abc"})",
       VersionStatus::Failed, "python3 ovix_sdk probe: invalid commit", std::nullopt},
      {R"(OVIX_SDK_PROBE {"status":"weird"})", VersionStatus::Failed,
       "python3 ovix_sdk probe: invalid status", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Declared inside the loop so that a commit from an earlier row cannot pass for the result of
    // this one.
    std::optional<std::string> commit;
    const auto v = parse_sdk_probe_output(c.output, &commit);
    EXPECT_EQ(v.status, c.status);
    // Version and reason are optionals, so one that was left empty compares unequal to the text
    // and fails the row.
    EXPECT_EQ(v.status == VersionStatus::Installed ? v.version : v.reason, c.text);
    EXPECT_EQ(commit, c.commit);
  }
  std::optional<std::string> commit;
  // Only the start of the reason is compared, as the rest is the detail of the JSON error.
  EXPECT_TRUE(parse_sdk_probe_output("OVIX_SDK_PROBE {oops", &commit)
                  .reason->starts_with("python3 ovix_sdk probe: invalid JSON: "));
}

// Without a `latest` the field becomes a JSON null, the form the check reads as an unknown latest
// version.
SoftwareVersion installed(SoftwareId id, std::string version, std::optional<std::string> latest,
                          std::optional<std::string> commit = std::nullopt) {
  return {id, VersionCurrent::installed(std::move(version)),
          latest ? base::json::Value(*latest) : base::json::Value(), std::move(commit)};
}

// Parts compare as numbers: 1.2.3 is older than 1.10.0 because 2 < 10, though as text it would
// sort after it. Likewise 2026.11 passes against 2026.10.0, because 11 > 10 decides before the
// absent third part matters. A latest version that cannot be compared gives a warning without
// upgrade advice.
TEST(SoftwareVersion, Items) {
  const struct {
    const char* name;
    SoftwareVersion v;
    S status;
    std::string summary;
    bool upgrade_fix;
  } cases[] = {
      {"semantic, not text", installed(SoftwareId::Cli, "1.2.3", "1.10.0"), S::Warn,
       "1.2.3 < 1.10.0 (update available)", true},
      {"tag with v", installed(SoftwareId::Cli, "1.2.3", "v1.2.3"), S::Warn,
       "unable to compare versions (1.2.3 vs v1.2.3)", false},
      {"equal", installed(SoftwareId::Sdk, "1.2.3", "1.2.3", kCommit40), S::Pass,
       "1.2.3 (01234567) (up to date)", false},
      {"two-part versions", installed(SoftwareId::Cli, "2026.11", "2026.10.0"), S::Pass,
       "2026.11 (up to date)", false},
      {"latest unknown", installed(SoftwareId::Cli, "1.0.0", std::nullopt), S::Warn,
       "1.0.0 (unable to check latest version)", false},
      {"commit unknown", installed(SoftwareId::Cli, "1.0.0", std::nullopt, "unknown"), S::Warn,
       "1.0.0 (unable to check latest version)", false},
      {"not installed",
       {SoftwareId::Sdk, VersionCurrent::not_installed("ovix_sdk 未安装"), {}, std::nullopt},
       S::Skip,
       "not installed or version undetectable (skipped): ovix_sdk 未安装",
       false},
      {"failed",
       {SoftwareId::Cli, VersionCurrent::failed("ovix --version: timed out"), {}, std::nullopt},
       S::Warn,
       "failed to check software version: ovix --version: timed out",
       false},
      {"studio installed", installed(SoftwareId::Studio, "3.1.0", std::nullopt), S::Warn,
       "3.1.0 (end-of-life, switch to Ovix CLI)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto item = check_software_item(c.v, "X");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "X");
    EXPECT_EQ(item->layer, CheckLayer::Env);
    EXPECT_EQ(item->status, c.status);
    EXPECT_EQ(item->summary, c.summary);
    // The Studio row carries a fix as well, but it is advice to switch rather than to upgrade,
    // hence the separate condition.
    EXPECT_EQ(item->fix.has_value(), c.upgrade_fix || c.v.software == SoftwareId::Studio);
    ASSERT_TRUE(item->detail);
  }
  // A missing Studio yields no item at all, whereas the missing SDK in the table yields a skipped
  // one.
  EXPECT_FALSE(check_software_item(
      {SoftwareId::Studio, VersionCurrent::not_installed("x"), {}, std::nullopt}, "Studio"));
  const auto detail =
      check_software_item(installed(SoftwareId::Cli, "1.0.0", "1.0.0"), "CLI")->detail;
  // The absent commit and error leave no keys behind, and the keys come out in alphabetical order,
  // not in the order the fields are declared.
  EXPECT_EQ(base::json::to_compact(*detail),
            R"({"current_version":"1.0.0","latest_version":"1.0.0","software":"CLI"})");
}

TEST(SoftwareVersion, EnvSoftwareSummary) {
  // Dereferences the result unchecked, so it must not be given a missing Studio, for which there
  // is no item.
  auto item = [](SoftwareVersion v) { return *check_software_item(v, "I"); };
  const auto up = item(installed(SoftwareId::Cli, "1.0.0", "1.0.0"));
  const auto old = item(installed(SoftwareId::Cli, "1.0.0", "2.0.0"));
  const auto skip = item({SoftwareId::Sdk, VersionCurrent::not_installed("n"), {}, std::nullopt});
  const auto studio = item(installed(SoftwareId::Studio, "3.0.0", std::nullopt));
  const struct {
    const char* name;
    std::vector<CheckResult> items;
    S status;
    std::string summary;
  } cases[] = {
      {"none", {}, S::Skip, "no software version checked"},
      {"all passed", {up, up}, S::Pass, "all up to date"},
      {"an update", {old, up}, S::Warn, "updates available or unable to verify latest"},
      {"only the studio warning",
       {up, studio},
       S::Warn,
       "Ovix Studio is end-of-life; switch to Ovix CLI"},
      {"warn and skip: the numeric code decides the text",
       {old, skip},
       S::Warn,
       "version info incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_env_software(c.items);
    EXPECT_EQ(r.id, "env_software");
    EXPECT_EQ(r.label, "Software");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
  }
  // Each item adds its own fix, joined by "; " in the order of the items. The Studio text contains
  // a "; " itself, so the joined text cannot be split back reliably.
  EXPECT_EQ(check_env_software({old, studio}).fix,
            "upgrade to the latest version to get the latest bug fixes and feature improvements; "
            "Ovix Studio has reached end of life and no longer receives updates; uninstall it "
            "and use Ovix CLI instead");
}

/// A folder of fake programs that a test puts alone on PATH.
class FakeBin {
 public:
  // The script names its shell by full path, and a body may use only shell built-ins or full paths
  // such as /bin/sleep, because PATH holds nothing but this folder.
  void add(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    test::write_file(p, "#!/bin/sh\n" + body + "\n");
    // A newly written file is not executable, and without this step the probe could not start it.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string path() const { return dir_.path().string(); }

 private:
  test::TempDir dir_;
};

// Looks up by id so that the tests do not depend on the order of the results. Throwing on a
// missing id makes the test fail at once.
SoftwareVersion by_id(const std::vector<SoftwareVersion>& all, SoftwareId id) {
  for (const auto& v : all) {
    if (v.software == id) return v;
  }
  throw std::runtime_error("missing");
}

TEST(SoftwareVersion, ProbesWithFakePrograms) {
  FakeBin bin;
  // Answers with seven commit digits unless the second argument is --long, so the full commit can
  // only come from a further call.
  bin.add("ovix",
          "if [ \"$2\" = --long ]; then echo 'commit: " + kCommit40 +
              "'; echo 'version: 2.0.0'; else echo 'commit: 0123456'; echo 'version: 2.0.0'; fi");
  // Exits with status 3 unless LC_ALL is C, so the SDK expectations below also prove that the
  // probe sets it.
  bin.add("python3",
          "[ \"$LC_ALL\" = C ] || exit 3\n"
          "echo 'OVIX_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.4.0\"}'");
  test::ScopedEnv env("PATH", bin.path());
  const auto all = probe_installed_versions(5s);
  ASSERT_EQ(all.size(), 3u);
  const auto cli = by_id(all, SoftwareId::Cli);
  EXPECT_EQ(cli.current.version, "2.0.0");
  EXPECT_EQ(cli.commit, kCommit40);  // the short commit completed by --long
  EXPECT_TRUE(cli.latest.is_null());
  const auto sdk = by_id(all, SoftwareId::Sdk);  // "python" is missing: python3 answers
  EXPECT_EQ(sdk.current.version, "1.4.0");
  EXPECT_EQ(by_id(all, SoftwareId::Studio).current.reason,
            "ovix-studio 在当前平台不受支持且未安装");
  // An unknown commit must be left out of the JSON, not written as null.
  EXPECT_EQ(core::codec::to_json_value(sdk).find("commit"), nullptr);
}

TEST(SoftwareVersion, ProbeFailures) {
  FakeBin bin;
  // With exec the sleep replaces the shell and is itself the probed process. It would run for 30
  // s, far past the 400 ms limit.
  bin.add("ovix", "exec /bin/sleep 30");
  // Only "python" exists here, yet the expected reason still says "python3": the label is fixed
  // and does not tell which interpreter answered.
  bin.add("python",
          "echo 'OVIX_SDK_PROBE {\"status\":\"not_installed\"}'\n"
          "echo 'OVIX_SDK_PROBE {\"status\":\"not_installed\"}'");
  test::ScopedEnv env("PATH", bin.path());
  const auto start = ProbeClock::now();
  const auto all = probe_installed_versions(400ms);
  // The gap between 400 ms and 3 s allows for a slow machine, while still catching a probe that
  // waits for the sleep to end.
  EXPECT_LT(ProbeClock::now() - start, 3s);
  EXPECT_EQ(by_id(all, SoftwareId::Cli).current.status, VersionStatus::Failed);
  EXPECT_EQ(by_id(all, SoftwareId::Cli).current.reason, "ovix --version: timed out");
  EXPECT_EQ(by_id(all, SoftwareId::Sdk).current.reason,
            "python3 ovix_sdk probe: expected exactly one protocol record");

  // With no programs at all, a missing interpreter counts as the SDK not being installed, while
  // the CLI reason carries the system's own error text.
  FakeBin empty;
  env.set("PATH", empty.path());
  const auto none = probe_installed_versions(2s);
  EXPECT_EQ(by_id(none, SoftwareId::Sdk).current.status, VersionStatus::NotInstalled);
  EXPECT_EQ(by_id(none, SoftwareId::Sdk).current.reason, "python interpreter not found");
  EXPECT_EQ(by_id(none, SoftwareId::Cli).current.reason,
            "ovix --version: No such file or directory");
}

TEST(SoftwareVersion, ProbeCommandOutcomes) {
  FakeBin bin;
  bin.add("fails", "echo out; echo err >&2; exit 4");
  bin.add("quiet", "echo only-err >&2");
  // The background sleep inherits the output pipe and holds it open for 30 s, so waiting for end
  // of file would run into the deadline.
  bin.add("forker", "/bin/sleep 30 &\necho 'version: 1.2.3'");
  bin.add("flood", "exec /usr/bin/yes");
  test::ScopedEnv env("PATH", bin.path());
  // A function, not a fixed time, so that each call gets its own full three seconds.
  const auto soon = [] { return ProbeClock::now() + 3s; };
  // Standard output wins over standard error in the failure text and loses its final newline,
  // while a successful result, as in the next check, keeps it.
  EXPECT_EQ(run_probe_command("fails", {}, "f", soon()).error(), "f: exit status 4, out");
  EXPECT_EQ(run_probe_command("quiet", {}, "q", soon()).value(), "only-err\n");
  // No program "x" exists, yet the error is the timeout: the deadline is checked before any
  // attempt to start.
  EXPECT_EQ(run_probe_command("x", {}, "late", ProbeClock::now() - 1s).error(),
            "late: timed out before start");
  // A child that leaves a descendant holding its output: done when the child is.
  const auto start = ProbeClock::now();
  EXPECT_EQ(run_probe_command("forker", {}, "k", soon()).value(), "version: 1.2.3\n");
  EXPECT_LT(ProbeClock::now() - start, 2s);
  // A flood is capped and ended at the deadline.
  const auto flood = run_probe_command("flood", {}, "y", ProbeClock::now() + 300ms);
  ASSERT_FALSE(flood);
  // The expected text has 12 characters, so a cut at 40 still exposes anything appended to it,
  // while a failing test does not print a flood of output.
  EXPECT_EQ(flood.error().substr(0, 40), "y: timed out");
}

}  // namespace
}  // namespace ovix::doctor

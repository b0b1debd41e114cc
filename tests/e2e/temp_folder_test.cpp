// `logs export -o` and `user import` as a user runs them where TMPDIR names a folder the run
// cannot make entries in: one that is not there, a file, or a read-only mount (which denies
// root too). Their working copies then go to /tmp, and they go on as `user export` does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"
#include "support/user_namespace.hpp"
#include "support/zip_entries.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

enum class Tmpdir { Missing, AFile, ReadOnlyMount };

const char* name_of(Tmpdir kind) {
  switch (kind) {
    case Tmpdir::Missing:
      return "missing";
    case Tmpdir::AFile:
      return "a file";
    case Tmpdir::ReadOnlyMount:
      break;
  }
  return "a read-only mount";
}

/// What the shell that runs the program under a read-only TMPDIR says and ends with when the
/// folder could still be written.
constexpr const char* kStillWritable = "test: TMPDIR can still be written";
constexpr int kStillWritableExit = 97;

/// Runs `program` with `args` in `home`, TMPDIR being the kind of folder `kind` names, made in
/// `stage`. A read-only mount is made in a mount namespace of the run's own (for a user who is
/// not root, as root of a user namespace of its own); there the shell checks, before the
/// program starts, that nothing can be made in it.
RunResult run_with(Tmpdir kind, const TempDir& stage, const TempDir& home, const fs::path& program,
                   const std::vector<std::string>& args, Env env) {
  fs::path tmpdir = stage / "tmpdir";
  if (kind == Tmpdir::AFile) write_file(tmpdir, "not a folder");
  if (kind == Tmpdir::ReadOnlyMount) fs::create_directories(tmpdir);
  env["TMPDIR"] = tmpdir.string();
  if (kind != Tmpdir::ReadOnlyMount) {
    // Nothing can be made in it.
    const int fd =
        ::open((tmpdir / "probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_LT(fd, 0) << tmpdir << " can be written";
    if (fd >= 0) ::close(fd);
    return run_program(program, args, {.env = ovix_env(home, std::move(env))});
  }
  std::vector<std::string> argv = unshare_as_root({"-m"});
  argv.insert(
      argv.end(),
      {"--", "/bin/sh", "-c",
       std::string("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" || exit 96; "
                   "if (: > \"$0/probe\") 2>/dev/null; then echo '") +
           kStillWritable + "' >&2; exit " + std::to_string(kStillWritableExit) +
           "; fi; exec \"$@\"",
       tmpdir.string(), program.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program("/usr/bin/unshare", argv, {.env = ovix_env(home, std::move(env))});
}

std::vector<Tmpdir> kinds_to_try() {
  std::vector<Tmpdir> kinds{Tmpdir::Missing, Tmpdir::AFile};
  // Mounting needs root, or a user namespace of its own; its rows are left out where neither
  // is to be had (the others still run).
  if (unshare_as_root_refused({"-m"}).empty()) kinds.push_back(Tmpdir::ReadOnlyMount);
  return kinds;
}

TEST(UnwritableTmpdir, LogsExportBundlesTodaysLogs) {
  // 2025-01-04 12:00 UTC, the moment the test build takes as now.
  const auto now = std::chrono::sys_seconds{std::chrono::sys_days{
                       std::chrono::year{2025} / std::chrono::January / std::chrono::day{4}}} +
                   std::chrono::hours{12};
  for (const Tmpdir kind : kinds_to_try()) {
    SCOPED_TRACE(name_of(kind));
    TempDir stage;
    TempDir home;
    const fs::path log = home / ".ovix/logs/stderr_2025-01-04.log";
    write_file(log, "a line of today\n");
    ASSERT_TRUE(set_file_time(log, now));
    const fs::path bundle = stage / "out" / "b.zip";
    const RunResult r = run_with(kind, stage, home, bin_dir() / "ovix-test-hooks",
                                 {"--json", "logs", "export", "-o", bundle.string()},
                                 {{cli::kDisableDeviceIoVariable, "1"},
                                  {"OVIX_TEST_NOW", std::to_string(now.time_since_epoch().count())},
                                  {"TZ", "UTC"},
                                  {"NO_COLOR", "1"}});
    ASSERT_EQ(r.err.find(kStillWritable), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(fs::is_regular_file(bundle)) << r.out << r.err;
    const auto entries = unzip(bundle);
    ASSERT_TRUE(entries.contains("logs/2025-01-04/stderr_2025-01-04.log"));
    EXPECT_EQ(entries.at("logs/2025-01-04/stderr_2025-01-04.log"), "a line of today\n");
    EXPECT_TRUE(entries.contains("manifest.json"));
  }
}

TEST(UnwritableTmpdir, UserImportCreatesTheUser) {
  for (const Tmpdir kind : kinds_to_try()) {
    SCOPED_TRACE(name_of(kind));
    TempDir stage;
    TempDir source;
    TempDir target;
    TempDir tmp;
    const fs::path bundle = export_alice_bundle(
        ovix_env(source, {{"NO_COLOR", "1"}, {"TMPDIR", tmp.path().string()}}), source.path(),
        stage.path(), "<robot name=\"l\"/>", "<robot name=\"r\"/>");
    ASSERT_TRUE(fs::is_regular_file(bundle)) << bundle;
    const RunResult r = run_with(kind, stage, target, bin_dir() / "ovix",
                                 {"user", "import", bundle.string()}, {{"NO_COLOR", "1"}});
    ASSERT_EQ(r.err.find(kStillWritable), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Created user 'alice' and imported calibration data."), std::string::npos)
        << r.out << r.err;
  }
}

}  // namespace
}  // namespace ovix::test

// `ovix logs path` and `ovix logs list` as a user runs them, with the log directory of the
// test's own HOME or named by OVIX_CLI_LOGS_DIR.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;

// Goes back in whole 86400-second days, which equals calendar days because UTC has no
// daylight-saving shift: with 5, a run on 2025-01-06 yields "2025-01-01".
std::string utc_date(int days_back) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm tm{};
  ::gmtime_r(&t, &tm);  // the children run with TZ=UTC
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

TEST(LogsPath, TheLogDirectoryInEveryMode) {
  TempDir home;
  const std::string dir = (home / ".ovix/logs").string();
  const RunResult human = ovix(home, {"logs", "path"}, {{"TZ", "UTC"}});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, dir + "\n");
  // `--json` indents its object over several lines while `--jsonl` keeps it on one; both are
  // compared whole, so spacing and the final newline count.
  EXPECT_EQ(ovix(home, {"--json", "logs", "path"}, {{"TZ", "UTC"}}).out,
            "{\n  \"path\": \"" + dir + "\"\n}\n");
  EXPECT_EQ(ovix(home, {"--jsonl", "logs", "path"}, {{"TZ", "UTC"}}).out,
            "{\"path\":\"" + dir + "\"}\n");
  TempDir other;
  // An OVIX_CLI_LOGS_DIR of only spaces counts as not set, so OVIX_LOGS_DIR decides the directory.
  const RunResult named =
      ovix(home, {"logs", "path"},
           {{"TZ", "UTC"}, {"OVIX_CLI_LOGS_DIR", "  "}, {"OVIX_LOGS_DIR", other.path().string()}});
  EXPECT_EQ(named.out, other.path().string() + "\n");
}

TEST(LogsList, FilesOfThePeriodAndSources) {
  TempDir home;
  TempDir logs;
  // File logging off: of the program's own logs only its operation log ("cli_<date>.jsonl")
  // appears beside the files planted here.
  const std::map<std::string, std::optional<std::string>> env = {
      {"TZ", "UTC"},
      {"NO_COLOR", "1"},
      {"OVIX_CLI_LOGS_DIR", logs.path().string()},
      {"OVIX_LOG", "off"}};
  const std::string today = utc_date(0);
  const std::string old = utc_date(5);
  // One byte over 1 KiB: the JSON line must give the exact 1025, while the table rounds 1025 /
  // 1024 to "1.0 KiB".
  std::ofstream(logs / ("stderr_" + today + ".log")) << std::string(1025, 'x');
  std::ofstream(logs / ("device_" + today + ".bin")) << "dump";
  std::ofstream(logs / ("studio_" + old + ".log")) << "s";
  // Last written on its day: not among the recent days.
  ASSERT_TRUE(set_file_time(logs / ("studio_" + old + ".log"),
                            std::chrono::system_clock::now() - std::chrono::hours(24 * 5)));
  // Neither a source prefix nor a date in the name, so it must not add to the totals below.
  std::ofstream(logs / "notes.txt") << "not a log";

  // Without `--days` the range has no lower end ("up to", `days` null), so the five-day-old studio
  // file is listed too. Comparing the whole output also fixes the order of keys and files.
  const RunResult all =
      ovix(home, {"--jsonl", "logs", "list", "--source", "stderr", "--source", "studio"}, env);
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, "{\"directory\":\"" + logs.path().string() + "\",\"date_range\":\"up to " +
                         today +
                         "\",\"days\":null,\"total\":2,\"shown\":2,\"files\":["
                         "{\"source\":\"stderr\",\"date\":\"" +
                         today + "\",\"file_name\":\"stderr_" + today +
                         ".log\",\"kind\":\"log\",\"size_bytes\":1025},"
                         "{\"source\":\"studio\",\"date\":\"" +
                         old + "\",\"file_name\":\"studio_" + old +
                         ".log\",\"kind\":\"log\",\"size_bytes\":1}]}\n");

  // Sources may also be joined by a comma and written in capitals. Two days back through today
  // spans three dates; the studio file lies outside them, which leaves one.
  const RunResult recent =
      ovix(home, {"logs", "list", "--days", "2", "--source", "STUDIO,stderr"}, env);
  EXPECT_EQ(recent.exit_code, 0) << recent.err;
  EXPECT_NE(recent.out.find("Date range: " + utc_date(2) + " .. " + today + " (last 2 day(s))\n"),
            std::string::npos)
      << recent.out;
  EXPECT_NE(recent.out.find("Total files: 1  (shown: 1)\n"), std::string::npos) << recent.out;
  EXPECT_NE(recent.out.find("┆ stderr ┆ log  ┆ stderr_" + today + ".log ┆ 1.0 KiB │"),
            std::string::npos)
      << recent.out;

  // With no source filter the three are the stderr and studio files and the program's own cli log;
  // the dump and notes.txt are not counted.
  const RunResult every = ovix(home, {"logs", "list"}, env);
  EXPECT_NE(every.out.find("Total files: 3  (shown: 3)\n"), std::string::npos) << every.out;
  // "cli" is padded to the six letters of "stderr" and "studio". The match stops at the file name,
  // leaving out the size of a log the runs themselves write.
  EXPECT_NE(every.out.find("┆ cli    ┆ log  ┆ cli_" + today + ".jsonl"), std::string::npos)
      << every.out;
  EXPECT_EQ(every.out.find("device_"), std::string::npos) << every.out;

  // An empty result is a success with a hint, not an error.
  const RunResult none = ovix(home, {"logs", "list", "--source", "sdk"}, env);
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.out.find("Total files: 0  (shown: 0)\nhint: no log files found\n"),
            std::string::npos)
      << none.out;

  // "device" gets its own message instead of the one for an unknown source, though both exit with
  // 2.
  const RunResult device = ovix(home, {"logs", "list", "--source", "device"}, env);
  EXPECT_EQ(device.exit_code, 2);
  EXPECT_EQ(
      device.err,
      "error: `--source device` is not supported; dumps are excluded from listing by default\n");
  // Under `--json` the error is looked for on standard output, not standard error.
  const RunResult unknown = ovix(home, {"--json", "logs", "list", "--source", "foo"}, env);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.out.find("unknown log source: `foo` (valid: sdk, studio, stderr, cli)"),
            std::string::npos);
}

}  // namespace
}  // namespace ovix::test

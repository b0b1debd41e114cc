// `ovix logs export` as a user runs it, with device I/O switched off (the test build): the
// bundle's layout and manifest, the redaction of planted secrets, the recordings asked for, the
// report in both forms and the output path rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli/device_io_switch.hpp"
#include "firmware_e2e.hpp"
#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/sim/flash_script.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_entries.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);  // the children run with TZ=UTC
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

using Env = std::map<std::string, std::optional<std::string>>;

class LogsExport : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) {
    return ovix(home_, args,
                {{cli::kDisableDeviceIoVariable, "1"},
                 {"NO_COLOR", "1"},
                 {"TZ", "UTC"},
                 {"TMPDIR", tmp_.path().string()}});
  }
  TempDir home_;
  TempDir out_;
  TempDir tmp_;
};

TEST_F(LogsExport, NoDeviceBundleWithRedactedLogsAndARecording) {
  const fs::path logs = home_ / ".ovix/logs";
  fs::create_directories(logs);
  std::ofstream(logs / ("stderr_" + today() + ".log"))
      << "api_key=sk_live_1234567890abcdef\nplain line\n";
  std::ofstream(logs / ("device_" + today() + ".bin")) << "dump";
  std::ofstream(logs / "stderr_2000-01-01.log") << "too old";
  ASSERT_TRUE(set_file_time(logs / "stderr_2000-01-01.log",
                            std::chrono::sys_days{std::chrono::year{2000} / 1 / 1}));
  const fs::path run_dir = home_ / ".ovix/recordings/rec_1";
  fs::create_directories(run_dir);
  std::ofstream(run_dir / "manifest.json")
      << R"({"schema_version":1,"run_id":"rec_1","status":"completed","recording":{"file":"r.mcap","complete":true}})";
  std::ofstream(run_dir / "r.mcap") << "mcap";

  const RunResult r = run({"--json", "logs", "export", "--output", out_.path().string() + "/",
                           "--recording", "rec_1", "--recording", "../x"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;  // the refused run id is a failure
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"output_path\": \"([^\"]+)\""))) << r.out;
  const fs::path bundle = m[1].str();
  EXPECT_EQ(bundle.parent_path(), out_.path());
  EXPECT_TRUE(std::regex_match(bundle.filename().string(),
                               std::regex(R"(ovix-logs-[0-9a-z]+-\d{8}-\d{6}\.zip)")))
      << bundle;
  EXPECT_NE(r.out.find("\"diagnosis_summary\": \"skipped (no device found)\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"recordings\": 1,"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "\"text_sources\": [\n    \"sdk\",\n    \"studio\",\n    \"stderr\",\n    \"cli\"\n  ]"),
      std::string::npos)
      << r.out;

  const auto entries = unzip(bundle);
  const std::vector<std::string> wanted = {"manifest.json",
                                           "host_snapshot.json",
                                           "doctor_diagnosis.json",
                                           "logs/" + today() + "/stderr_" + today() + ".log",
                                           "recordings/rec_1/manifest.json",
                                           "recordings/rec_1/r.mcap"};
  for (const std::string& name : wanted) {
    EXPECT_TRUE(entries.contains(name)) << name;
  }
  EXPECT_FALSE(entries.contains("logs/2000-01-01/stderr_2000-01-01.log"));
  EXPECT_FALSE(
      entries.contains("logs/" + today() + "/device_" + today() + ".bin"));  // no --with-dump
  for (const auto& [name, data] : entries) {
    EXPECT_EQ(data.find("sk_live_1234567890abcdef"), std::string::npos) << name;
    EXPECT_FALSE(name.starts_with("devices/")) << name;
  }
  const std::string& manifest = entries.at("manifest.json");
  const std::vector<std::string> order = {
      "\"schema_version\": 3", "\"env_id\"",           "\"exported_at\"",
      "\"date_range\"",        "\"log_sources\"",      "\"collections\"",
      "\"host_snapshot\"",     "\"doctor_diagnosis\"", "\"text_and_dump_bin_log\"",
      "\"device_snapshots\"",  "\"flash_logs\"",       "\"calibration_recordings\"",
      "\"recordings\"",        "\"failures\""};
  std::size_t at = 0;
  for (const std::string& key : order) {
    const std::size_t found = manifest.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << "\n" << manifest;
    at = found;
  }
  EXPECT_NE(
      manifest.find(
          "\"stage\": \"recording_export\",\n      \"path\": \"../x\",\n      \"error\": \"invalid "
          "recording ID: ../x\""),
      std::string::npos)
      << manifest;
  EXPECT_FALSE(fs::exists(tmp_ / "ovix-logs")) << "a staging folder was left";
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(LogsExport, HumanReportAndTheOutputFileItself) {
  const fs::path target = out_ / "bundle.zip";
  const RunResult r = run({"logs", "export", "-o", target.string(), "--with-dump"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_NE(r.out.find("\nLog directory: " + (home_ / ".ovix/logs").string() + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Include dumps: yes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Diagnosis: skipped (no device found)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nOutput: " + target.string() + " ("), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("failures"), std::string::npos) << r.out;

  const RunResult device = run({"logs", "export", "--source", "device"});
  EXPECT_EQ(device.exit_code, 2);
  EXPECT_EQ(device.err,
            "error: `--source device` is not supported; use `--with-dump` for device dump files\n");
}

/// OVIX_TEST_NOW's text of `time`: seconds since 1970-01-01 UTC.
std::string now_text(std::chrono::sys_seconds time) {
  return std::to_string(time.time_since_epoch().count());
}

std::chrono::sys_seconds utc_at(std::chrono::year_month_day date, int h, int m) {
  return std::chrono::sys_seconds{std::chrono::sys_days{date}} + std::chrono::hours(h) +
         std::chrono::minutes(m);
}

// A user whose date is not UTC's exports after a `get`: that run named its SDK log by the UTC
// day D, and the bundle of the user's today holds it, with the get's lines in it, and the list
// shows it under D. The export's moment is pinned (the test build) on D, at 00:05 and 11:55 UTC
// twelve hours west (the local D-1) and at 10:05 and 23:55 UTC fourteen hours east (the local
// D+1), whatever the hour the test runs at.
TEST(LogsExportZones, TodaysBundleHoldsTheSdkLogOfTheGetBefore) {
  SimDevice sim = start_sim("hand2", {"--sn", "ZH2K000000000047"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  TempDir home;
  const RunResult got = ovix(home, {"get", "handedness", "--address", sim.address},
                             {{"TZ", "UTC"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  std::string sdk_log;
  for (const auto& entry : fs::directory_iterator(home / ".ovix/logs")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sdk_")) sdk_log = name;
  }
  ASSERT_FALSE(sdk_log.empty());
  const std::string utc_date = sdk_log.substr(4, 10);
  std::istringstream date_text(utc_date);
  int y = 0;
  unsigned m = 0, d = 0;
  char dash1 = 0, dash2 = 0;
  date_text >> y >> dash1 >> m >> dash2 >> d;
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{m} /
                                  std::chrono::day{d}};
  ASSERT_TRUE(std::chrono::year_month_day{day}.ok()) << sdk_log;
  const auto date_of = [](std::chrono::sys_days t) {
    const std::chrono::year_month_day ymd{t};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return std::string(text);
  };
  const struct {
    const char* zone;
    std::chrono::minutes utc_time;  // on D
    std::chrono::days local_day;    // the local date, from D
  } rows[] = {
      {"WEST12", std::chrono::minutes(5), std::chrono::days(-1)},
      {"WEST12", std::chrono::minutes(11 * 60 + 55), std::chrono::days(-1)},
      {"EAST-14", std::chrono::minutes(10 * 60 + 5), std::chrono::days(1)},
      {"EAST-14", std::chrono::minutes(23 * 60 + 55), std::chrono::days(1)},
  };
  for (const auto& row : rows) {
    const std::chrono::sys_seconds now = std::chrono::sys_seconds{day} + row.utc_time;
    const std::string local_date = date_of(day + row.local_day);
    SCOPED_TRACE(std::string(row.zone) + " at " + utc_date + " +" +
                 std::to_string(row.utc_time.count()) + " min UTC");
    TempDir out;
    TempDir tmp;
    const Env env = {{cli::kDisableDeviceIoVariable, "1"},
                     {"OVIX_TEST_NOW", now_text(now)},
                     {"TZ", row.zone},
                     {"NO_COLOR", "1"},
                     {"TMPDIR", tmp.path().string()}};
    const RunResult r =
        ovix(home, {"--json", "logs", "export", "-o", (out / "b.zip").string()}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"date_range\": \"" + local_date + " .. " + local_date + "\""),
              std::string::npos)
        << r.out;
    const auto entries = unzip(out / "b.zip");
    const std::string sdk_entry = "logs/" + utc_date + "/" + sdk_log;
    ASSERT_TRUE(entries.contains(sdk_entry)) << sdk_entry;
    EXPECT_NE(entries.at(sdk_entry).find("Discovered device: ZH2K000000000047"), std::string::npos)
        << entries.at(sdk_entry);

    // `logs list` shows the SDK log with the date its name carries.
    const RunResult listed =
        ovix(home, {"--jsonl", "logs", "list", "--days", "1", "--source", "sdk"}, env);
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find(R"({"source":"sdk","date":")" + utc_date + R"(","file_name":")" +
                              sdk_log + "\""),
              std::string::npos)
        << listed.out;
  }
}

// A stream left running across midnight goes on writing the file named by the day it opened;
// at 00:07 local time on 2025-01-04 (the clock pinned in the test build), in UTC and in zones
// west and east of it, the file written until a minute ago is in today's bundle and in the
// list of the recent days, and a file that ended before stays out, as does one whose last write
// lies in the future. The names stay.
TEST(LogsAcrossMidnight, AFileWrittenPastItsDayIsFoundOnTheDaysOfItsWrites) {
  using std::chrono::day;
  using std::chrono::December;
  using std::chrono::hours;
  using std::chrono::January;
  using std::chrono::minutes;
  using std::chrono::year;
  const struct {
    const char* zone;
    int east_hours;  // local time minus UTC
  } zones[] = {{"UTC", 0}, {"AZOT1", -1}, {"WEST12", -12}, {"EAST-14", 14}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    // 00:07 local on 2025-01-04.
    const auto now = utc_at(year(2025) / January / day(4), 0, 7) - hours(z.east_hours);
    TempDir home;
    TempDir out;
    TempDir tmp;
    const fs::path logs = home / ".ovix/logs";
    const struct {
      const char* name;
      std::chrono::sys_seconds last_write;
    } files[] = {
        {"device_text_2025-01-03.bin", now - minutes(1)},        // still being written
        {"device_2025-01-03.bin", now - hours(2) - minutes(7)},  // ended at 22:00 local
        {"stderr_2025-01-01.log", now - minutes(1)},             // three days on
        {"stderr_2024-12-31.log", utc_at(year(2024) / December / day(31), 12, 0)},
        // Last written in 2035 (a clock that was wrong, a restored copy): not a file of today.
        {"stderr_2024-12-02.log", utc_at(year(2035) / std::chrono::June / day(1), 8, 0)},
    };
    for (const auto& f : files) {
      write_file(logs / f.name, std::string("lines of ") + f.name + "\n");
      ASSERT_TRUE(set_file_time(logs / f.name, f.last_write)) << f.name;
    }
    const std::map<std::string, std::optional<std::string>> env = {
        {cli::kDisableDeviceIoVariable, "1"},
        {"OVIX_TEST_NOW", now_text(now)},
        {"TZ", z.zone},
        {"NO_COLOR", "1"},
        {"TMPDIR", tmp.path().string()}};

    const RunResult r = ovix(
        home, {"--json", "logs", "export", "--with-dump", "-o", (out / "b.zip").string()}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"date_range\": \"2025-01-04 .. 2025-01-04\""), std::string::npos)
        << r.out;
    const auto entries = unzip(out / "b.zip");
    const std::string device = "logs/2025-01-03/device_text_2025-01-03.bin";
    ASSERT_TRUE(entries.contains(device)) << device;
    EXPECT_EQ(entries.at(device), "lines of device_text_2025-01-03.bin\n");
    EXPECT_TRUE(entries.contains("logs/2025-01-01/stderr_2025-01-01.log"));
    EXPECT_FALSE(entries.contains("logs/2025-01-03/device_2025-01-03.bin"));
    EXPECT_FALSE(entries.contains("logs/2024-12-31/stderr_2024-12-31.log"));
    EXPECT_FALSE(entries.contains("logs/2024-12-02/stderr_2024-12-02.log"));

    const RunResult listed =
        ovix(home, {"--jsonl", "logs", "list", "--days", "1", "--source", "stderr"}, env);
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find(R"("date_range":"2025-01-03 .. 2025-01-04")"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(
                  R"({"source":"stderr","date":"2025-01-01","file_name":"stderr_2025-01-01.log")"),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("stderr_2024-12-31.log"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("stderr_2024-12-02.log"), std::string::npos) << listed.out;
  }
}

// --days past the calendar: the range ends at the earliest day a file can be named by
// (0000-01-01), never wrapping, for `logs list` (N days before today) and `logs export` (N
// days up to today) alike; 0 and values past 32 bits are refused.
TEST(LogsDays, ARangeBeyondTheCalendarEndsAtItsFirstDay) {
  using std::chrono::day;
  using std::chrono::January;
  using std::chrono::year;
  const auto now = utc_at(year(2025) / January / day(4), 12, 0);
  TempDir home;
  TempDir out;
  TempDir tmp;
  const fs::path logs = home / ".ovix/logs";
  write_file(logs / "stderr_2025-01-04.log", "today\n");
  write_file(logs / "stderr_0000-01-01.log", "the first day\n");
  ASSERT_TRUE(set_file_time(logs / "stderr_2025-01-04.log", now));
  ASSERT_TRUE(
      set_file_time(logs / "stderr_0000-01-01.log", std::chrono::system_clock::time_point{}));
  const std::map<std::string, std::optional<std::string>> env = {
      {cli::kDisableDeviceIoVariable, "1"},
      {"OVIX_TEST_NOW", now_text(now)},
      {"TZ", "UTC"},
      {"NO_COLOR", "1"},
      {"TMPDIR", tmp.path().string()}};
  const struct {
    const char* days;
    const char* listed;    // the list's range; null: refused
    const char* exported;  // the export's
    bool first_day_file;   // stderr_0000-01-01.log (last written in 1970) in both
  } cases[] = {
      {"0", nullptr, nullptr, false},
      {"1", "2025-01-03 .. 2025-01-04", "2025-01-04 .. 2025-01-04", false},
      // The days from 0000-01-01 to today, less one, and all of them.
      {"739619", "0000-01-02 .. 2025-01-04", "0000-01-03 .. 2025-01-04", true},
      {"739620", "0000-01-01 .. 2025-01-04", "0000-01-02 .. 2025-01-04", true},
      {"11000000", "0000-01-01 .. 2025-01-04", "0000-01-01 .. 2025-01-04", true},
      {"2147483647", "0000-01-01 .. 2025-01-04", "0000-01-01 .. 2025-01-04", true},
      {"4294967295", "0000-01-01 .. 2025-01-04", "0000-01-01 .. 2025-01-04", true},
      {"4294967296", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--days ") + c.days);
    const RunResult listed =
        ovix(home, {"--jsonl", "logs", "list", "--days", c.days, "--source", "stderr"}, env);
    const fs::path bundle = out / (std::string(c.days) + ".zip");
    const RunResult exported =
        ovix(home, {"--json", "logs", "export", "--days", c.days, "-o", bundle.string()}, env);
    if (c.listed == nullptr) {
      for (const RunResult* r : {&listed, &exported}) {
        EXPECT_EQ(r->exit_code, 2) << r->out << r->err;
        EXPECT_NE(r->out.find(std::string(c.days) + " is not in 1..=4294967295"), std::string::npos)
            << r->out << r->err;
      }
      EXPECT_FALSE(fs::exists(bundle));
      continue;
    }
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find(std::string(R"("date_range":")") + c.listed + "\""),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(std::string(R"("days":)") + c.days + ","), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\"stderr_2025-01-04.log\""), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\"stderr_0000-01-01.log\"") != std::string::npos, c.first_day_file)
        << listed.out;
    ASSERT_EQ(exported.exit_code, 0) << exported.out << exported.err;
    EXPECT_NE(exported.out.find(std::string("\"date_range\": \"") + c.exported + "\""),
              std::string::npos)
        << exported.out;
    const auto entries = unzip(bundle);
    EXPECT_TRUE(entries.contains("logs/2025-01-04/stderr_2025-01-04.log"));
    EXPECT_EQ(entries.contains("logs/0000-01-01/stderr_0000-01-01.log"), c.first_day_file);
  }
}

// Against ovix-sim: a glove and a second-generation hand named by --address (neither
// simulator offers a flash log: both are listed as unsupported, which is no failure), then an
// address where nothing answers.
// (Over 100 lines: one export, its bundle's files checked device by device.)
TEST(LogsExportDevices, SimulatedDevicesAndARefusedConnection) {
  TempDir home;
  TempDir out;
  TempDir bin;
  const auto env =
      ovix_env(home, {{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"PATH", bin.path().string()}});
  auto export_from = [&](const std::string& address) {
    return run_program(
        ovix_program(env),
        {"--json", "logs", "export", "--output", out.path().string() + "/", "--address", address},
        RunOptions{.env = env, .timeout = std::chrono::seconds(90)});
  };
  SimDevice glove = start_sim("glove", {"--sn", "ZG1K000000000045", "--device-layer"});
  ASSERT_FALSE(glove.address.empty());
  const RunResult g = export_from(glove.address);
  EXPECT_EQ(g.exit_code, 0) << g.out << g.err;
  EXPECT_NE(g.out.find("\"diagnosis_summary\": \"ok\""), std::string::npos) << g.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(g.out, m, std::regex("\"output_path\": \"([^\"]+)\""))) << g.out;
  auto entries = unzip(m[1].str());
  ASSERT_TRUE(entries.contains("manifest.json"));
  EXPECT_NE(entries["manifest.json"].find(
                "\"unsupported_devices\": [\n        \"ZG1K000000000045\"\n      ]"),
            std::string::npos)
      << entries["manifest.json"];
  EXPECT_NE(entries["doctor_diagnosis.json"].find("emf_disconnect"), std::string::npos);
  // The diagnosis shows this host's MAC addresses masked as host_snapshot.json beside it does:
  // maker half kept, device half zeroed.
  const std::regex mac("([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}");
  for (const char* file : {"doctor_diagnosis.json", "host_snapshot.json"}) {
    const std::string& text = entries[file];
    for (auto it = std::sregex_iterator(text.begin(), text.end(), mac);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(it->str().ends_with(":00:00:00")) << file << ": " << it->str();
    }
  }
  fs::remove(m[1].str());

  // The second-generation hand: its snapshot and its flash log in the bundle's devices folder.
  const std::string script = write_sim_flash_script(home.path());
  SimDevice hand = start_sim(
      "hand2", {"--sn", "ZH2K000000000045", "--device-layer", "--flash-log", "chunk",
                "--flash-records", script, "--flash-kv", "1:1=12", "--flash-kv", "1:2=300",
                "--flash-kv", "2:1=0", "--flash-kv", "2:2=1", "--flash-kv", "2:3=0"});
  ASSERT_FALSE(hand.address.empty());
  const RunResult h = export_from(hand.address);
  EXPECT_EQ(h.exit_code, 0) << h.out << h.err;
  EXPECT_NE(h.out.find("\"device_snapshots\": 1,\n  \"flash_logs\": 1,"), std::string::npos)
      << h.out;
  ASSERT_TRUE(std::regex_search(h.out, m, std::regex("\"output_path\": \"([^\"]+)\""))) << h.out;
  entries = unzip(m[1].str());
  const std::string& manifest = entries["manifest.json"];
  std::smatch files;
  ASSERT_TRUE(std::regex_search(
      manifest, files,
      std::regex(
          "\"device_snapshots\": \\{\\s*\"redacted\": false,\\s*\"devices\": \\[\\s*\\{\\s*\"sn\": "
          "\"ZH2K000000000045\",\\s*\"device_type\": \"ovix_hand_2\",\\s*\"path\": \"(devices/"
          "ZH2K000000000045_\\d{8}-\\d{6})_device\\.json\"")))
      << manifest;
  const std::string stem = files[1].str();
  EXPECT_NE(manifest.find("\"path\": \"" + stem + "_flash.jsonl\""), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("unsupported_devices"), std::string::npos) << manifest;
  const std::string& snapshot = entries[stem + "_device.json"];
  EXPECT_NE(snapshot.find("\"last_reset_reason\": 255,"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find("\"failures\": []"), std::string::npos) << snapshot;
  const std::string& flash = entries[stem + "_flash.jsonl"];
  EXPECT_EQ(std::count(flash.begin(), flash.end(), '\n'), 20);
  fs::remove(m[1].str());

  // A hand without upgrade counts or flash key-values: the snapshot names what it missed, the
  // manifest says so, and the run ends with 1.
  SimDevice bare =
      start_sim("hand2", {"--sn", "ZH2K000000000046", "--device-layer", "--no-upgrade-count"});
  ASSERT_FALSE(bare.address.empty());
  const RunResult b = export_from(bare.address);
  EXPECT_EQ(b.exit_code, 1) << b.out << b.err;
  // The report names the failed item itself, not only how many there were.
  EXPECT_TRUE(std::regex_search(
      b.out,
      std::regex(
          R"re("failed_items": \[\s*"device_snapshot_fields \(devices/ZH2K000000000046_[0-9-]+_device\.json\): )re"
          R"re(device ZH2K000000000046: 5 field\(s\) failed to collect)re")))
      << b.out;
  ASSERT_TRUE(std::regex_search(b.out, m, std::regex("\"output_path\": \"([^\"]+)\""))) << b.out;
  entries = unzip(m[1].str());
  EXPECT_TRUE(
      std::regex_search(entries["manifest.json"],
                        std::regex("\"stage\": \"device_snapshot_fields\",\\s*\"path\": "
                                   "\"devices/ZH2K000000000046_[0-9-]+_device\\.json\","
                                   "\\s*\"error\": \"device ZH2K000000000046: 5 field\\(s\\) "
                                   "failed to collect \u2014 see device snapshot "
                                   "failures\"")))
      << entries["manifest.json"];
  for (const auto& [name, text] : entries) {
    if (!name.ends_with("_device.json")) continue;
    EXPECT_NE(text.find("\"upgrade_count\": null"), std::string::npos) << text;
    EXPECT_EQ(text.find("history.upgrade_count"), std::string::npos)
        << "no failure for absent upgrade counts";
  }
  fs::remove(m[1].str());

  // Nothing listens there: the connect failure is a failure entry, the bundle is still written.
  const RunResult refused = export_from("127.0.0.1:9");
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("\"diagnosis_summary\": \"completed (with failures)\""),
            std::string::npos)
      << refused.out;
  ASSERT_TRUE(std::regex_search(refused.out, m, std::regex("\"output_path\": \"([^\"]+)\"")))
      << refused.out;
  entries = unzip(m[1].str());
  EXPECT_NE(entries["manifest.json"].find("\"stage\": \"device_connect\",\n      \"path\": null,\n "
                                          "     \"error\": \"device 127.0.0.1:9: "),
            std::string::npos)
      << entries["manifest.json"];
}

}  // namespace
}  // namespace ovix::test

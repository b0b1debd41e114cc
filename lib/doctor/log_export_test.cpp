#include "doctor/log_export.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "base/time/local_date.hpp"
#include "doctor/redaction.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/user_namespace.hpp"

namespace ovix::doctor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr LogDate kDay{year(2026), month(11), day(20)};

std::vector<std::string> names(const std::vector<LogFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.file_name);
  return out;
}

LogFileEntry entry(const fs::path& path, std::string name, bool binary = false) {
  return {path, std::move(name), binary ? "bin" : "log", LogSource::from_prefix("sdk"),
          kDay, binary};
}

TEST(LogExport, SourcesAndDates) {
  EXPECT_EQ(LogSource::from_prefix("stderr").text(), "stderr");
  EXPECT_EQ(LogSource::from_prefix("device_text").kind, LogSource::Kind::Other);
  EXPECT_EQ(LogSource::from_prefix("SDK").text(), "SDK");                   // case-sensitive
  EXPECT_LT(LogSource::from_prefix("cli"), LogSource::from_prefix("aaa"));  // other last
  EXPECT_LT(LogSource::from_prefix("aaa"), LogSource::from_prefix("bbb"));
  EXPECT_LT(LogSource::from_prefix("device"), LogSource::from_prefix("sdk"));
  EXPECT_EQ(parse_log_date("2026-11-20"), kDay);
  for (const char* bad : {"2026-02-30", "2026-13-01", "2026-1-011", "20261120xx", "2026/11/20"}) {
    EXPECT_FALSE(parse_log_date(bad)) << bad;
  }
  EXPECT_EQ(format_log_date(kDay), "2026-11-20");
}

TEST(LogExport, DefaultLogDir) {
  test::ScopedEnv env({{"USERPROFILE", "relative\\home"}, {"HOME", "/h/ome"}});
  EXPECT_EQ(default_log_dir(), fs::path("/h/ome/.ovix/logs"));
  env.set("USERPROFILE", "/u/p");
  EXPECT_EQ(default_log_dir(), fs::path("/u/p/.ovix/logs"));
}

TEST(LogExport, Discovery) {
  // In UTC the name dates of every clock select alike.
  test::ScopedEnv zone("TZ", "UTC");
  ::tzset();
  test::TempDir dir;
  const fs::path logs = dir / "logs";
  for (const char* name :
       {"sdk_2026-11-20.log", "device_text_2026-11-20.bin", "device_2026-11-20.log",
        "cli_2026-11-19.log", "stderr_2026-11-21.log", "sdk_2026-11-18.log", "sdk_2026-11-20.log.1",
        "sdk_2026-02-30.log", "noext", "_2026-11-20.log", "sdk_2026-11-20.", "sdk2026-11-20.log",
        "sdk_26-11-20.log", "sdk_2026-11-20\xff.log"}) {
    test::write_file(logs / name, "x");
    // Last written before the days asked for: the names alone decide.
    ASSERT_TRUE(test::set_file_time(logs / name, system_clock::time_point{})) << name;
  }
  fs::create_directories(logs / "dir_2026-11-20.log");
  fs::create_symlink(logs / "sdk_2026-11-20.log", logs / "link_2026-11-20.log");
  ASSERT_EQ(::mkfifo((logs / "fifo_2026-11-20.log").c_str(), 0600), 0);

  LogQuery q{false, {}, logs, LogDate{year(2026), month(11), day(19)}, kDay};
  auto all = discover_log_files(q);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(names(*all),
            (std::vector<std::string>{"cli_2026-11-19.log", "device_2026-11-20.log",
                                      "sdk_2026-11-20.log", "device_text_2026-11-20.bin"}));
  const auto& dump = all->back();
  EXPECT_TRUE(dump.is_binary);
  EXPECT_EQ(dump.extension, "bin");
  EXPECT_EQ(dump.source.text(), "device_text");
  EXPECT_EQ(dump.path, logs / "device_text_2026-11-20.bin");

  q.source_filter_enabled = true;
  q.sources = {LogSource::from_prefix("sdk"), LogSource::from_prefix("device_text")};
  auto some = discover_log_files(q);
  ASSERT_TRUE(some);
  EXPECT_EQ(names(*some),
            (std::vector<std::string>{"sdk_2026-11-20.log", "device_text_2026-11-20.bin"}));

  fs::create_directories(dir / "empty");
  q.directory = dir / "empty";
  EXPECT_TRUE(discover_log_files(q)->empty());
  q.directory = dir / "missing";
  EXPECT_FALSE(discover_log_files(q));
  ::tzset();
}

// The days a command asks for are local; the SDK log and the files of other programs are named
// by their UTC day, the operation log and the device logs by their local date. Each case pins
// the zone and the moment (`now`), takes the local days from `back` days before today up to
// today, and lists the files whose lines fall in them.
TEST(LogExport, NameDatesAreReadOnTheirOwnClock) {
  test::TempDir dir;
  for (const char* name :
       {"sdk_2027-01-01.log", "sdk_2027-01-02.log", "sdk_2027-01-03.log", "sdk_2027-01-04.log",
        "sdk_2027-01-05.log", "cli_2027-01-02.jsonl", "cli_2027-01-03.jsonl",
        "cli_2027-01-04.jsonl", "device_2027-01-03.bin", "device_text_2027-01-04.bin",
        "studio_2027-01-04.log", "stderr_2027-01-02.log"}) {
    test::write_file(dir / name, "x");
    // Last written before the days asked for: the names alone decide.
    ASSERT_TRUE(test::set_file_time(dir / name, system_clock::time_point{})) << name;
  }
  struct Case {
    const char* zone;
    sys_seconds now;
    int back;       // days before today that the range starts
    LogDate today;  // the local date of `now`
    std::set<std::string> names;
  };
  constexpr auto jan = [](unsigned d) { return year(2027) / January / day(d); };
  const auto at = [](unsigned d, int h, int m, int s) {
    return sys_seconds{sys_days{year(2027) / January / day(d)}} + hours(h) + minutes(m) +
           seconds(s);
  };
  const Case cases[] = {
      // Nine hours east: the local day 01-04 runs from 01-03 15:00 to 01-04 15:00 UTC.
      {"Asia/Tokyo",
       at(3, 19, 17, 0),
       0,
       jan(4),
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-04.jsonl",
        "device_text_2027-01-04.bin", "studio_2027-01-04.log"}},
      {"Asia/Tokyo",
       at(3, 14, 59, 59),
       0,
       jan(3),  // the last second of the local 01-03
       {"sdk_2027-01-02.log", "sdk_2027-01-03.log", "cli_2027-01-03.jsonl", "device_2027-01-03.bin",
        "stderr_2027-01-02.log"}},
      {"Asia/Tokyo",
       at(3, 15, 0, 0),
       0,
       jan(4),  // its first
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-04.jsonl",
        "device_text_2027-01-04.bin", "studio_2027-01-04.log"}},
      {"Asia/Tokyo",
       at(4, 0, 0, 0),
       0,
       jan(4),  // UTC's midnight changes nothing
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-04.jsonl",
        "device_text_2027-01-04.bin", "studio_2027-01-04.log"}},
      {"Asia/Tokyo",
       at(3, 19, 17, 0),
       2,
       jan(4),  // --days 3: 01-02 to 01-04
       {"sdk_2027-01-01.log", "sdk_2027-01-02.log", "sdk_2027-01-03.log", "sdk_2027-01-04.log",
        "cli_2027-01-02.jsonl", "cli_2027-01-03.jsonl", "cli_2027-01-04.jsonl",
        "device_2027-01-03.bin", "device_text_2027-01-04.bin", "studio_2027-01-04.log",
        "stderr_2027-01-02.log"}},
      // Eight hours west: the local day 01-03 runs from 01-03 08:00 to 01-04 08:00 UTC.
      {"America/Los_Angeles",
       at(4, 3, 0, 0),
       0,
       jan(3),
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-03.jsonl", "device_2027-01-03.bin",
        "studio_2027-01-04.log"}},
      {"America/Los_Angeles",
       at(4, 7, 59, 59),
       0,
       jan(3),
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-03.jsonl", "device_2027-01-03.bin",
        "studio_2027-01-04.log"}},
      {"America/Los_Angeles",
       at(4, 8, 0, 0),
       0,
       jan(4),
       {"sdk_2027-01-04.log", "sdk_2027-01-05.log", "cli_2027-01-04.jsonl",
        "device_text_2027-01-04.bin", "studio_2027-01-04.log"}},
      {"America/Los_Angeles",
       at(3, 23, 59, 59),
       0,
       jan(3),  // either side of UTC's midnight
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-03.jsonl", "device_2027-01-03.bin",
        "studio_2027-01-04.log"}},
      {"America/Los_Angeles",
       at(4, 0, 0, 0),
       0,
       jan(3),
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-03.jsonl", "device_2027-01-03.bin",
        "studio_2027-01-04.log"}},
      {"America/Los_Angeles",
       at(4, 3, 0, 0),
       1,
       jan(3),  // --days 2: 01-02 and 01-03
       {"sdk_2027-01-02.log", "sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-02.jsonl",
        "cli_2027-01-03.jsonl", "device_2027-01-03.bin", "studio_2027-01-04.log",
        "stderr_2027-01-02.log"}},
      // UTC itself: each clock reads the same day.
      {"UTC",
       at(3, 23, 59, 59),
       0,
       jan(3),
       {"sdk_2027-01-03.log", "cli_2027-01-03.jsonl", "device_2027-01-03.bin"}},
      {"UTC",
       at(4, 0, 0, 0),
       0,
       jan(4),
       {"sdk_2027-01-04.log", "cli_2027-01-04.jsonl", "device_text_2027-01-04.bin",
        "studio_2027-01-04.log"}},
      {"UTC",
       at(4, 0, 0, 0),
       1,
       jan(4),
       {"sdk_2027-01-03.log", "sdk_2027-01-04.log", "cli_2027-01-03.jsonl", "cli_2027-01-04.jsonl",
        "device_2027-01-03.bin", "device_text_2027-01-04.bin", "studio_2027-01-04.log"}},
  };
  for (const Case& c : cases) {
    const sys_days utc_day = floor<days>(c.now);
    const hh_mm_ss clock(c.now - utc_day);
    SCOPED_TRACE(fmt::format("{} at {}T{:02}:{:02}:{:02}Z, {} day(s) back", c.zone,
                             format_log_date(LogDate{utc_day}), clock.hours().count(),
                             clock.minutes().count(), clock.seconds().count(), c.back));
    test::ScopedEnv zone("TZ", c.zone);
    ::tzset();
    const LogDate today = base::local_date(c.now);
    EXPECT_EQ(format_log_date(today), format_log_date(c.today));
    const LogQuery q{false, {}, dir.path(), LogDate{sys_days{today} - days{c.back}}, today, c.now};
    const auto found = discover_log_files(q);
    ASSERT_TRUE(found) << found.error().message;
    const std::vector<std::string> listed = names(*found);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.names);
    for (const LogFileEntry& e : *found) {
      // Each entry keeps the date its name carries.
      EXPECT_EQ(e.file_name.substr(e.file_name.rfind('_') + 1, 10), format_log_date(e.date));
    }
  }
  ::tzset();
}

// A file kept open across midnight goes on being written under the name of the day it was
// opened: its days run on to its last write (its modification time), and it is taken for any
// of them. A last write later than now (a clock that was wrong when it was written, a backup
// restored with its stamps) says nothing of the file's days: it is left to its name's, never
// taken as a file of every day up to now. Each case pins the zone and the moment, and asks for
// the local days from `back` days before today up to today.
TEST(LogExport, AFileWrittenPastItsDayIsTakenForTheDaysOfItsWrites) {
  struct Case {
    const char* zone;
    const char* name;
    sys_seconds last_write;
    sys_seconds now;
    int back;
    bool taken;
  };
  const auto at = [](unsigned d, int h, int m) {
    return sys_seconds{sys_days{year(2027) / January / day(d)}} + hours(h) + minutes(m);
  };
  const sys_seconds in_2035 = sys_seconds{sys_days{year(2035) / June / day(1)}} + hours(8);
  const Case cases[] = {
      // UTC: a stream opened on 01-03 still writing at 00:07 on 01-04, and one that ended.
      {"UTC", "device_text_2027-01-03.bin", at(4, 0, 7), at(4, 0, 7), 0, true},
      {"UTC", "device_text_2027-01-03.bin", at(3, 23, 59), at(4, 0, 7), 0, false},
      {"UTC", "device_2027-01-02.bin", at(4, 1, 4), at(4, 1, 4), 0, true},    // two midnights
      {"UTC", "device_2027-01-01.bin", at(3, 12, 0), at(5, 0, 5), 1, false},  // ended before
      // One hour west (the local 01-04 begins at 01:00 UTC).
      {"Atlantic/Azores", "device_text_2027-01-03.bin", at(4, 1, 30), at(4, 1, 30), 0, true},
      {"Atlantic/Azores", "device_text_2027-01-03.bin", at(4, 0, 30), at(4, 1, 30), 0, false},
      {"Atlantic/Azores", "cli_2027-01-03.jsonl", at(4, 1, 5), at(4, 1, 5), 0, true},
      // A UTC-named file: its UTC day 01-03 touches the local 01-02 and 01-03 only.
      {"America/Los_Angeles", "sdk_2027-01-03.log", at(5, 9, 0), at(5, 9, 0), 0, true},
      {"America/Los_Angeles", "sdk_2027-01-03.log", at(4, 7, 59), at(5, 9, 0), 0, false},
      // Last written before its name's day (a copy): the name decides.
      {"UTC", "cli_2027-01-04.jsonl", at(1, 0, 0), at(4, 12, 0), 0, true},
      {"UTC", "cli_2027-01-04.jsonl", at(1, 0, 0), at(5, 12, 0), 0, false},
      // Named after today (a clock set back): not taken, however late its last write.
      {"UTC", "device_2027-01-05.bin", at(6, 0, 0), at(4, 12, 0), 0, false},
      // Last written after now: the name's days alone, in zones of either side of UTC.
      {"Europe/Berlin", "cli_2026-12-02.jsonl", in_2035, at(4, 12, 0), 0, false},
      {"America/Los_Angeles", "sdk_2026-12-02.log", in_2035, at(4, 12, 0), 0, false},
      {"UTC", "cli_2027-01-03.jsonl", at(4, 12, 0) + seconds(1), at(4, 12, 0), 0, false},
      {"UTC", "cli_2027-01-03.jsonl", at(4, 12, 0), at(4, 12, 0), 0, true},  // now itself
      {"UTC", "cli_2027-01-04.jsonl", in_2035, at(4, 12, 0), 0, true},       // named today
      // Asked once that day has come, the same file is one of its day.
      {"Europe/Berlin", "cli_2026-12-02.jsonl", in_2035, in_2035 + hours(12), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {} last written {}s after 2027-01-01, now {}s after", c.zone,
                             c.name, (c.last_write - at(1, 0, 0)).count(),
                             (c.now - at(1, 0, 0)).count()));
    test::TempDir dir;
    test::write_file(dir / c.name, "x");
    ASSERT_TRUE(test::set_file_time(dir / c.name, c.last_write));
    test::ScopedEnv zone("TZ", c.zone);
    ::tzset();
    const LogDate today = base::local_date(c.now);
    const LogQuery q{false, {}, dir.path(), base::days_before(today, c.back), today, c.now};
    const auto found = discover_log_files(q);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(names(*found),
              c.taken ? std::vector<std::string>{c.name} : std::vector<std::string>{});
    // The name, and the day it is filed under, stay.
    for (const LogFileEntry& e : *found)
      EXPECT_EQ(format_log_date(e.date), e.file_name.substr(e.file_name.rfind('_') + 1, 10));
  }
  ::tzset();
}

// Names and stamps at the edges of the calendar: a file named by the year 0 or 9999 is read
// on its own day, and a stamp of any year a file system keeps is read on its day (both counted
// in seconds, which the clock's nanoseconds could not hold before 1677 or after 2262).
TEST(LogExport, NamesAndStampsAtTheCalendarsEdgesAreReadOnTheirDays) {
  test::ScopedEnv zone("TZ", "Atlantic/Azores");
  ::tzset();
  // Seconds since 1970 of instants out of the clock's reach, and of one within it.
  constexpr std::int64_t kYear2300 = 10413792000;   // 2300-01-01 00:00 UTC
  constexpr std::int64_t kNoon2300 = 10413835200;   // 2300-01-01 12:00 UTC
  constexpr std::int64_t kJan2027 = 1798804800;     // 2027-01-01 12:00 UTC
  constexpr std::int64_t kNowIn2027 = 1799064000;   // 2027-01-04 12:00 UTC
  constexpr std::int64_t kNowIn2300 = 10413921600;  // 2300-01-02 12:00 UTC
  const struct {
    const char* name;
    std::int64_t written;  // seconds since 1970
    LogDate from;
    LogDate to;
    std::int64_t now;  // seconds since 1970
    bool taken;
  } cases[] = {
      // UTC-named: the local days its UTC day touches (00:00 UTC is the day before, at -1 h).
      {"sdk_0000-01-01.log", kYear2300, LogDate{year(0), January, day(1)},
       LogDate{year(0), January, day(1)}, kNowIn2027, true},
      {"sdk_0000-01-02.log", kYear2300, LogDate{year(0), January, day(1)},
       LogDate{year(0), January, day(1)}, kNowIn2027, true},
      {"sdk_0000-01-03.log", kYear2300, LogDate{year(0), January, day(1)},
       LogDate{year(0), January, day(1)}, kNowIn2027, false},
      {"sdk_9999-12-31.log", kYear2300, LogDate{year(9999), December, day(31)},
       LogDate{year(9999), December, day(31)}, kNowIn2027, true},
      // Written after its name's day, within the clock's reach and beyond it.
      {"stderr_0000-01-01.log", kJan2027, LogDate{year(2027), January, day(1)},
       LogDate{year(2027), January, day(1)}, kNowIn2027, true},
      {"device_2027-01-01.bin", kYear2300, LogDate{year(2027), January, day(1)},
       LogDate{year(2027), January, day(1)}, kNowIn2027, true},
      // A stamp later than now: the name's day alone.
      {"device_2027-01-01.bin", kYear2300, LogDate{year(2027), January, day(2)},
       LogDate{year(2300), January, day(1)}, kNowIn2027, false},
      // Asked after 2262, of a file written then: on the days of its writes.
      {"device_2299-12-31.bin", kNoon2300, LogDate{year(2300), January, day(1)},
       LogDate{year(2300), January, day(1)}, kNowIn2300, true},
      {"device_2299-12-30.bin", kNoon2300, LogDate{year(2300), January, day(2)},
       LogDate{year(2300), January, day(2)}, kNowIn2300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} written at {} s, {} .. {}, now {} s", c.name, c.written,
                             format_log_date(c.from), format_log_date(c.to), c.now));
    test::TempDir dir;
    const fs::path path = dir / c.name;
    test::write_file(path, "x\n");
    const timespec times[2] = {{c.written, 0}, {c.written, 0}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &st) != 0 ||
        st.st_mtim.tv_sec != c.written) {
      GTEST_SKIP() << "the file system keeps no stamp at " << c.written << " s";
    }
    const LogQuery q{false, {}, dir.path(), c.from, c.to, sys_seconds{seconds{c.now}}};
    const auto found = discover_log_files(q);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(names(*found),
              c.taken ? std::vector<std::string>{c.name} : std::vector<std::string>{});
  }
  ::tzset();
}

TEST(LogExport, CopyIntoStagingNamesAndRefusals) {
  test::TempDir dir;
  test::write_file(dir / "src" / "x.log", "one");
  test::write_file(dir / "src" / ".hidden", "h");
  test::write_file(dir / "src" / "noext", "n");
  fs::create_directories(dir / "stage");
  std::vector<std::string> got;
  for (const char* name : {"x.log", "x.log", "x.log", ".hidden", ".hidden", "noext", "noext"}) {
    auto copied = copy_into_staging(dir / "stage", entry(dir / "src" / name, name));
    ASSERT_TRUE(copied) << copied.error().message;
    got.push_back(copied->filename().string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"x.log", "x_1.log", "x_2.log", ".hidden", ".hidden_1",
                                           "noext", "noext_1"}));
  EXPECT_EQ(test::read_file(dir / "stage" / "x_2.log"), "one");
  for (const char* name : {"../x.log", "a/x.log", "..", ".", "", "a\\x.log", "/x.log"}) {
    auto refused = copy_into_staging(dir / "stage", entry(dir / "src" / "x.log", name));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "log filename must be a single normal path component");
  }
}

TEST(LogExport, ExportTree) {
  test::TempDir dir;
  const fs::path src = dir / "src";
  test::write_file(src / "sdk_2026-11-20.log", "user=alice password=pw\n");
  test::write_file(src / "device_2026-11-20.bin", std::string("\xff\x00\x01", 3));
  test::write_file(src / "bad_2026-11-20.log", "not \xc3 utf-8");
  test::write_file(dir / "elsewhere.log", "x");
  fs::create_symlink(dir / "elsewhere.log", src / "link_2026-11-20.log");
  ASSERT_EQ(::mkfifo((src / "fifo_2026-11-20.log").c_str(), 0600), 0);
  const std::vector<LogFileEntry> files = {
      entry(src / "sdk_2026-11-20.log", "sdk_2026-11-20.log"),
      entry(src / "device_2026-11-20.bin", "device_2026-11-20.bin", true),
      entry(src / "bad_2026-11-20.log", "bad_2026-11-20.log"),
      entry(src / "link_2026-11-20.log", "link_2026-11-20.log"),
      entry(src / "fifo_2026-11-20.log", "fifo_2026-11-20.log"),
      entry(src / "sdk_2026-11-20.log", "../escape.log"),
  };
  const fs::path out = dir / "out" / "export";
  test::write_file(out / "stale.txt", "old export");

  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    ExportOptions options{parallel, 4, out, true, true};
    auto r = export_logs(files, options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->selected, 6u);
    ASSERT_EQ(r->exported.size(), 2u);
    EXPECT_EQ(r->exported[0].relative_path, fs::path("logs/2026-11-20/device_2026-11-20.bin"));
    EXPECT_EQ(r->exported[0].kind, "dump");
    EXPECT_EQ(r->exported[0].size_bytes, 3u);
    EXPECT_EQ(r->exported[1].relative_path, fs::path("logs/2026-11-20/sdk_2026-11-20.log"));
    EXPECT_EQ(r->exported[1].kind, "log");
    const std::string redacted = "user=" + pseudonym("user", "alice") + " password=<password>\n";
    EXPECT_EQ(test::read_file(out / "logs/2026-11-20/sdk_2026-11-20.log"), redacted);
    EXPECT_EQ(r->exported[1].size_bytes, redacted.size());
    EXPECT_EQ(test::read_file(out / "logs/2026-11-20/device_2026-11-20.bin"),
              std::string("\xff\x00\x01", 3));
    EXPECT_FALSE(fs::exists(out / "stale.txt"));  // replaced as a whole
    ASSERT_EQ(r->failures.size(), 4u);
    EXPECT_EQ(r->failures[0].stage, "redaction");
    EXPECT_EQ(r->failures[0].message, "stream did not contain valid UTF-8");
    EXPECT_EQ(r->failures[0].file_name, fs::path("bad_2026-11-20.log"));
    EXPECT_EQ(r->failures[1].stage, "staging");  // a link is never read through
    EXPECT_EQ(r->failures[2].stage, "staging");  // nor a FIFO (and no hang)
    EXPECT_EQ(r->failures[3].stage, "staging");
    EXPECT_EQ(r->failures[3].message, "log filename must be a single normal path component");
    EXPECT_FALSE(r->failures[3].file_name);
    // Only the export beside its parent's other entries: no staging or backup left.
    EXPECT_EQ(test::file_names(dir / "out"), std::vector<std::string>{"export"});
  }
  EXPECT_EQ(test::read_file(dir / "elsewhere.log"), "x");

  // Without binaries, only text is selected; an empty selection leaves the output alone.
  ExportOptions text_only{false, 1, out, false, false};
  const std::vector<LogFileEntry> dumps = {files[1]};
  auto none = export_logs(dumps, text_only);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->selected, 0u);
  EXPECT_TRUE(none->exported.empty());
  EXPECT_TRUE(fs::exists(out / "logs/2026-11-20/sdk_2026-11-20.log"));
  EXPECT_EQ(test::file_names(dir / "out"), std::vector<std::string>{"export"});
}

TEST(LogExport, OutputRefusals) {
  test::TempDir dir;
  test::write_file(dir / "logs" / "sdk_2026-11-20.log", "a");
  const std::vector<LogFileEntry> files = {
      entry(dir / "logs" / "sdk_2026-11-20.log", "sdk_2026-11-20.log")};
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const struct {
    fs::path output;
    const char* message;
  } cases[] = {
      {dir / "link", "log export output must not be a symbolic link"},
      {dir / "logs", "log export output must not contain the exported logs"},
      {dir.path(), "log export output must not contain the exported logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = export_logs(files, ExportOptions{false, 1, c.output, true, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(test::read_file(dir / "logs" / "sdk_2026-11-20.log"), "a");
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

/// A rename whose calls numbered in `failing` (1 = the first) fail with EIO.
RenameFn failing_rename(std::vector<int> failing) {
  return [failing, calls = 0](const fs::path& from, const fs::path& to) mutable {
    if (std::find(failing.begin(), failing.end(), ++calls) != failing.end()) {
      return std::make_error_code(std::errc::io_error);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
}

TEST(LogExport, FailedRenameRestoresTheOldOutput) {
  test::TempDir dir;
  const auto prepare = [&] {
    fs::remove_all(dir / "p");
    test::write_file(dir / "p" / "out" / "old.txt", "previous");
    test::write_file(dir / "p" / "stage" / "new.txt", "new");
  };
  // Calls: 1 output to backup, 2 staging onto output, 3 backup back.
  prepare();
  auto restored = replace_with_backup(dir / "p" / "stage", dir / "p" / "out", failing_rename({2}));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code, std::errc::io_error);
  EXPECT_EQ(test::read_file(dir / "p" / "out" / "old.txt"), "previous");
  EXPECT_EQ(test::file_names(dir / "p" / "out"), std::vector<std::string>{"old.txt"});
  EXPECT_EQ(test::file_names(dir / "p"), (std::vector<std::string>{"out", "stage"}));

  prepare();
  auto lost = replace_with_backup(dir / "p" / "stage", dir / "p" / "out", failing_rename({2, 3}));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message.starts_with("rename failed: "));
  EXPECT_NE(lost.error().message.find("; additionally failed to restore backup at " +
                                      (dir / "p").string() + "/.ovix-output-backup-"),
            std::string::npos);

  prepare();
  auto backup_failed =
      replace_with_backup(dir / "p" / "stage", dir / "p" / "out", failing_rename({1}));
  ASSERT_FALSE(backup_failed);
  EXPECT_EQ(test::read_file(dir / "p" / "out" / "old.txt"), "previous");

  prepare();
  ASSERT_TRUE(replace_with_backup(dir / "p" / "stage", dir / "p" / "out", failing_rename({})));
  EXPECT_EQ(test::file_names(dir / "p"), std::vector<std::string>{"out"});
  EXPECT_EQ(test::file_names(dir / "p" / "out"), std::vector<std::string>{"new.txt"});
}

/// Sets or clears the immutable flag of `path`; false where the file system or the caller's
/// rights do not allow it.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST(LogExport, ABackupThatStaysIsLoggedNotPrinted) {
  test::TempDir dir;
  test::write_file(dir / "p" / "out" / "old.txt", "previous");
  test::write_file(dir / "p" / "stage" / "new.txt", "new");
  // The first rename moves the old output to its backup, whose file then cannot be removed.
  fs::path backup;
  bool pinned = false;
  RenameFn pin_backup = [&, calls = 0](const fs::path& from, const fs::path& to) mutable {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (++calls == 1 && !ec) {
      backup = to;
      pinned = set_immutable(to / "old.txt", true);
    }
    return ec;
  };
  test::LogCapture log;
  testing::internal::CaptureStderr();
  auto replaced = replace_with_backup(dir / "p" / "stage", dir / "p" / "out", pin_backup);
  const std::string printed = testing::internal::GetCapturedStderr();
  if (pinned) set_immutable(backup / "old.txt", false);
  if (!pinned) {
    GTEST_SKIP() << (::geteuid() != 0 ? test::kImmutableNeedsRoot
                                      : "the file system here keeps no immutable files");
  }

  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(test::read_file(dir / "p" / "out" / "new.txt"), "new");
  EXPECT_EQ(printed, "");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, base::log::Level::Warn);
  EXPECT_TRUE(log.lines()[0].message.starts_with(
      "Exported successfully to " + (dir / "p" / "out").string() +
      ", but failed to clean up previous backup (manual deletion: " + backup.string() + "): "))
      << log.lines()[0].message;
}

}  // namespace
}  // namespace ovix::doctor

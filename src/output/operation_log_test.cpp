/*
 * Checks the operation log from timestamp text up to files on disk. Most tests drive an
 * `OperationContext` with a `FixedClock` and compare the full JSON line, so a change in key order,
 * number format or optional keys shows up as a failure. Tests that depend on local time set TZ
 * through `ScopedTimeZone`, and tests that write files work in a temporary folder. The limit tests
 * derive their expected lengths from `kResultLimit`.
 */
#include "output/operation_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "output/stream.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

namespace json = base::json;
using namespace std::chrono;

// A clock that stands still until `set` moves it. `OperationContext` keeps a pointer to its clock,
// so the clock must be declared before the context, and a later `set` affects the events built
// after it.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(system_clock::time_point t) : t_(t) {}
  system_clock::time_point now() const override { return t_; }
  void set(system_clock::time_point t) { t_ = t; }

 private:
  system_clock::time_point t_;
};

// 2026-12-20T08:15:00Z
constexpr system_clock::time_point kDay{seconds{1797754500}};

// Runs the test with TZ set to `zone` and puts the previous zone back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The variable has to change before `tzset`, which makes the C library read TZ again;
    // `localtime_r` by itself need not notice the change.
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Restores TZ explicitly before `tzset`. Left to the member's own destructor, this would
    // happen after the body, and the C library would keep the test's zone.
    env_.reset();
    ::tzset();
  }

 private:
  // Optional so that the destructor can end the override early. Nested zones unwind in reverse
  // order, each putting back the one around it.
  std::optional<test::ScopedEnv> env_;
};

// A fresh folder, removed with its content at the end of the test.
using TempFolder = test::TempDir;

using test::read_file;

// Covers no fraction and 3, 6 and 9 digits, the epoch itself, and a time before it, where the
// remainder is negative and a second must be borrowed.
TEST(OperationLog, TimestampsCarryTheFewestFractionDigits) {
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {kDay, "2026-12-20T08:15:00+00:00"},
      {kDay + milliseconds{250}, "2026-12-20T08:15:00.250+00:00"},
      {kDay + microseconds{1}, "2026-12-20T08:15:00.000001+00:00"},
      {kDay + microseconds{123400}, "2026-12-20T08:15:00.123400+00:00"},
      {kDay + nanoseconds{5}, "2026-12-20T08:15:00.000000005+00:00"},
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {system_clock::time_point{} - milliseconds{1}, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(rfc3339_utc(time), text);
}

// Local time carries the zone's offset, east and west of UTC and at half hours; never "Z".
TEST(OperationLog, LocalTimestampsCarryTheZonesOffset) {
  // POSIX zone strings count west of UTC as positive, the reverse of RFC 3339: "XXX-1" is +01:00
  // and "XXX+5" is -05:00. The half-hour zone west of UTC checks that the minus sign is not
  // repeated in the minutes.
  const struct {
    const char* zone;
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {"UTC0", kDay, "2026-12-20T08:15:00+00:00"},
      {"XXX-1", kDay + microseconds{12500}, "2026-12-20T09:15:00.012500+01:00"},
      {"XXX+5", kDay, "2026-12-20T03:15:00-05:00"},
      {"XXX-5:30", kDay + milliseconds{1}, "2026-12-20T13:45:00.001+05:30"},
      {"XXX+3:30", kDay, "2026-12-20T04:45:00-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(rfc3339_local(c.time), c.text) << c.zone;
  }
}

// "exit_code" and "duration_s" appear only in the finished line, and without a recorded device or
// operation both lines lack those keys.
TEST(OperationLog, StartedAndFinishedLinesOfAPlainRun) {
  FixedClock clock(kDay + milliseconds{5});
  OperationContext context(clock);
  const std::vector<std::string> argv = {"/usr/bin/ovix", "get", "sensor.gain", "--json"};
  EXPECT_EQ(event_line(context.started_event(argv)),
            R"({"schema_version":1,"ts":"2026-12-20T08:15:00.005+00:00","phase":"started",)"
            R"("command":{"argv":["/usr/bin/ovix","get","sensor.gain","--json"]}})");
  // The timestamp follows the clock while the duration comes from the `elapsed` argument; the two
  // are independent inputs that merely agree here.
  clock.set(kDay + milliseconds{1505});
  EXPECT_EQ(event_line(context.finished_event(argv, 0, milliseconds{1500}, std::nullopt)),
            R"({"schema_version":1,"ts":"2026-12-20T08:15:01.505+00:00","phase":"finished",)"
            R"("command":{"argv":["/usr/bin/ovix","get","sensor.gain","--json"],)"
            R"("exit_code":0,"duration_s":1.5}})");
}

TEST(OperationLog, FinishedLineOfAFailedDeviceOperation) {
  FixedClock clock(kDay);
  OperationContext context(clock);
  context.set_device("OVX2K0001", "ovix_hand_2");
  // No operation is open yet, so this value must not appear in the expected line, although an
  // operation follows.
  context.set_result("dropped: no operation yet");
  context.set_operation(
      "device.set_ip",
      json::Object{{"status", "failed"}, {"address_before", "10.0.0.2"}, {"duration_s", nullptr}});
  const std::vector<std::string> argv = {"ovix", "device", "set-ip"};
  // Exit code 300 lies outside 0 to 255 and is logged as 1. The fields come out sorted by key,
  // with "status" last although it was given first, and the null duration is written as null
  // rather than omitted.
  EXPECT_EQ(event_line(context.finished_event(argv, 300, nanoseconds{2'000'000'001},
                                              std::string("write failed: timed out"))),
            R"({"schema_version":1,"ts":"2026-12-20T08:15:00+00:00","phase":"finished",)"
            R"("command":{"argv":["ovix","device","set-ip"],"exit_code":1,)"
            R"("duration_s":2.000000001,"error":"write failed: timed out"},)"
            R"("device":{"sn":"OVX2K0001","device_type":"ovix_hand_2"},)"
            R"("event":{"op":"device.set_ip","address_before":"10.0.0.2","duration_s":null,)"
            R"("status":"failed"}})");
}

TEST(OperationLog, ResultsAndTheirReplacement) {
  FixedClock clock(kDay);
  OperationContext context(clock);
  context.set_operation("doctor", {});
  context.set_result(json::Value::object({{"ok", true}}));
  EXPECT_EQ(event_line(context.finished_event({}, 0, {}, std::nullopt)),
            R"({"schema_version":1,"ts":"2026-12-20T08:15:00+00:00","phase":"finished",)"
            R"("command":{"argv":[],"exit_code":0,"duration_s":0.0},)"
            R"("event":{"op":"doctor","result":{"ok":true}}})");
  // A second event from the same context still carries the result, because building an event
  // copies the record instead of emptying it.
  const Event with_result = context.finished_event({}, 0, {}, std::nullopt);
  ASSERT_TRUE(with_result.event && with_result.event->result);
  EXPECT_EQ(json::to_compact(*with_result.event->result), R"({"ok":true})");
  context.set_operation("doctor", {});  // a new operation drops the old result
  EXPECT_FALSE(context.finished_event({}, 0, {}, std::nullopt).event->result.has_value());
}

TEST(OperationLog, ResultsAreShortenedAtTheLimit) {
  // A string of n letters serializes to n + 2 bytes.
  const StoredResult exact = shorten_result(std::string(kResultLimit - 2, 'a'));
  // 65,534 letters and two quotes make exactly 65,536 bytes; the limit is inclusive, so the value
  // stays as it is.
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.value.as_string().size(), kResultLimit - 2);

  // The JSON text of a string starts with a quote, which costs 2 like the closing quote.
  const StoredResult over = shorten_result(std::string(kResultLimit - 1, 'a'));
  // One letter more gives 65,537 bytes. The kept text is the opening quote and 65,532 letters,
  // whose literal costs 2 + 2 + 65,532 = 65,536.
  EXPECT_TRUE(over.truncated);
  EXPECT_TRUE(over.value.as_string() == "\"" + std::string(kResultLimit - 4, 'a'));

  // A text of letters and digits only (a long number) keeps 65,534 characters.
  const auto digits = json::Number::parse("1" + std::string(70000, '0'));
  ASSERT_TRUE(digits);
  // The text is 70,001 digits at a cost of 1 each. With 2 for the quotes, 65,534 fit: the leading
  // 1 and 65,533 zeros. A shortened number is thus stored as a string.
  const StoredResult number = shorten_result(json::Value(*digits));
  EXPECT_TRUE(number.truncated);
  EXPECT_TRUE(number.value.as_string() == "1" + std::string(kResultLimit - 3, '0'));

  // Quotes and backslashes of the text cost 2 each.
  std::string dense(40000, '"');
  const StoredResult quoted = shorten_result(dense);  // text: quote, 40000 \" pairs, quote
  EXPECT_TRUE(quoted.truncated);
  // After the outer quotes 65,534 bytes remain, and at 2 each that is 32,767 characters: the
  // opening quote and 16,383 complete pairs of backslash and quote.
  EXPECT_EQ(quoted.value.as_string().size(), (kResultLimit - 2) / 2);

  // A multi-byte character that would cross the limit is left out whole: text is
  // quote + (limit - 5) letters + "✔" (3 bytes) + quote; cost 2 + 2 + (limit - 5) = limit - 1,
  // and "✔" would add 3.
  const StoredResult cut = shorten_result(std::string(kResultLimit - 5, 'b') + "✔✔");
  // Two check marks are needed to pass the limit. With one, the text would be 1 + 65,531 + 3 + 1 =
  // 65,536 bytes and would be stored unchanged.
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.value.as_string() == "\"" + std::string(kResultLimit - 5, 'b'));

  OperationContext context;
  context.set_operation("doctor", {});
  context.set_result(std::string(kResultLimit, 'x'));
  const Event event = context.finished_event({}, 0, {}, std::nullopt);
  EXPECT_TRUE(event.event->truncated);
  const std::string line = event_line(event);
  // This context uses the real clock, so the timestamp is unpredictable and only the end of the
  // line is compared. On failure the last 40 characters are printed instead of more than 64 KiB.
  EXPECT_TRUE(line.ends_with(R"(,"truncated":true}})")) << line.substr(line.size() - 40);
}

TEST(OperationLog, FileNameUsesTheLocalDateAtTheStartOfTheRun) {
  ScopedTimeZone zone("UTC");
  TempFolder home;
  // 2026-12-20T23:59:59 local.
  FixedClock clock(system_clock::time_point{seconds{1797811199}});
  // Computed once, at one second before midnight, and used for both appends as a real run has to
  // do.
  const auto path = operation_log_path(home.path() / "logs", clock);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "cli_2026-12-20.jsonl");
  OperationContext context(clock);
  int cleaned = 0;
  const LogCleaner cleaner = [&](const std::filesystem::path& dir,
                                 const std::filesystem::path& current) {
    EXPECT_EQ(dir, home.path() / "logs");
    EXPECT_EQ(current, *path);
    ++cleaned;
  };
  append_operation_log_event(path, context.started_event(std::vector<std::string>{"ovix"}),
                             cleaner);
  // The finished event is stamped on 21 December yet goes to the file of the 20th, because the
  // path is not computed again.
  clock.set(system_clock::time_point{seconds{1797811201}});  // past midnight
  append_operation_log_event(
      path, context.finished_event(std::vector<std::string>{"ovix"}, 0, seconds{2}, std::nullopt),
      cleaner);
  EXPECT_EQ(cleaned, 1);  // only the first line of a new file
  EXPECT_EQ(read_file(*path),
            "{\"schema_version\":1,\"ts\":\"2026-12-20T23:59:59+00:00\",\"phase\":\"started\","
            "\"command\":{\"argv\":[\"ovix\"]}}\n"
            "{\"schema_version\":1,\"ts\":\"2026-12-21T00:00:01+00:00\",\"phase\":\"finished\","
            "\"command\":{\"argv\":[\"ovix\"],\"exit_code\":0,\"duration_s\":2.0}}\n");
  ScopedTimeZone tokyo("Asia/Tokyo");
  // The same instant is 08:59:59 on the 21st in Tokyo, nine hours ahead, so the file name takes
  // the next date.
  EXPECT_EQ(join_operation_log_file("d", system_clock::time_point{seconds{1797811199}}),
            "d/cli_2026-12-21.jsonl");
}

TEST(OperationLog, TheFirstLineOfANewFileKeepsSevenOperationLogs) {
  TempFolder home;
  const std::filesystem::path logs = home / "logs";
  std::filesystem::create_directories(logs);
  // Nine old logs and the new one make ten files with the prefix; keeping seven removes the three
  // oldest, 1 to 3 November. They are created in date order, so names and write times agree on
  // which is oldest.
  for (int day = 1; day <= 9; ++day) {
    std::ofstream(logs / ("cli_2026-11-0" + std::to_string(day) + ".jsonl")) << "{}\n";
  }
  // Has another prefix, so it must survive and does not count toward the seven.
  std::ofstream(logs / "sdk_2026-11-01.log") << "x\n";
  const std::filesystem::path today = logs / "cli_2026-12-20.jsonl";
  OperationContext context;
  // Today's file does not exist yet, so it is empty when opened and the append triggers the
  // cleaner.
  append_operation_log_event(today, context.started_event({}), keep_recent_operation_logs);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cli_2026-11-04.jsonl", "cli_2026-11-05.jsonl",
                                             "cli_2026-11-06.jsonl", "cli_2026-11-07.jsonl",
                                             "cli_2026-11-08.jsonl", "cli_2026-11-09.jsonl",
                                             "cli_2026-12-20.jsonl", "sdk_2026-11-01.log"}));
}

TEST(OperationLog, WriteFailuresBecomeWarnings) {
  TempFolder home;
  std::string err;
  // Collects standard error in `err`; the string is cleared between cases so that each comparison
  // sees one warning only.
  StreamCapture capture(Stream::Stderr, err);
  OperationContext context;
  append_operation_log_event(std::nullopt, context.started_event({}));
  EXPECT_EQ(err, "warning: failed to write operation log: could not determine log directory\n");
  err.clear();
  // The log directory's place is taken by a file.
  std::ofstream(home / "logs") << "x";
  append_operation_log_event(home / "logs" / "cli_2026-12-20.jsonl", context.started_event({}));
  EXPECT_EQ(err, "warning: failed to write operation log: " + (home / "logs").string() +
                     " is not a directory\n");
  err.clear();
  // The log file's place is taken by a folder.
  std::filesystem::create_directories(home / "d" / "cli_2026-12-20.jsonl");
  append_operation_log_event(home / "d" / "cli_2026-12-20.jsonl", context.started_event({}));
  EXPECT_EQ(err, "warning: failed to write operation log: failed to open " +
                     (home / "d" / "cli_2026-12-20.jsonl").string() + ": not a regular file\n");
}

}  // namespace
}  // namespace ovix::cli

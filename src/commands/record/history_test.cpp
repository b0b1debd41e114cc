// `record list`: which runs are listed and how (effective status by lock, the cutoff, the
// order by instant then text), the failure texts of unreadable runs, and the report in its
// JSON and human forms.

#include "commands/record/history.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/codec/json_write.hpp"
#include "output/operation_log.hpp"
#include "output/report.hpp"
#include "platform/file.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::record {
namespace {

namespace fs = std::filesystem;
namespace docs = core::documents;
using docs::RecordingStatus;

// Gives each test its own temporary recordings root and helpers that write a run and collect the
// history. The members depend on their order: the root's path is built from the temporary
// directory, which must be declared before it.
class History : public ::testing::Test {
 protected:
  // Colour is off and the width is fixed, so the human text can be searched for plain cell
  // contents whatever terminal runs the tests.
  History() : colour_({{"NO_COLOR", "1"}, {"COLUMNS", "200"}}) {}
  // A run directory `id` under the root holding a manifest with these values.
  fs::path run(const std::string& id, const std::string& started_at,
               RecordingStatus status = RecordingStatus::Completed,
               std::optional<double> duration = 12.0, std::optional<std::uint64_t> size = 2048) {
    docs::RecordingManifest m;
    m.schema_version = 1;
    m.run_id = id;
    m.preset = "teleop";
    m.status = status;
    m.started_at = started_at;
    m.cli_version = "2026.11.23";
    m.recording = {"recording.mcap", true, "lz4", duration, size, 10};
    m.privacy = {false, "raw_motion_and_control_data"};
    const fs::path dir = root / id;
    // Creates the root along with the first run; a test that calls this never has no root on disk.
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the manifest is complete
    // on disk before the path is returned.
    std::ofstream(dir / "manifest.json") << core::codec::to_json_text(m);
    return dir;
  }
  std::vector<std::string> ids(const HistoryReport& report) {
    std::vector<std::string> out;
    for (const auto& row : report.recordings) out.push_back(row.run_id);
    return out;
  }
  HistoryReport collect(std::optional<__int128> cutoff = std::nullopt) {
    auto report = collect_recording_history(root, cutoff);
    // On failure the test is marked failed but goes on with an empty report, so callers can use
    // the result without a check.
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : HistoryReport{};
  }

  test::ScopedEnv colour_;
  test::TempDir dir;
  fs::path root = dir / "recordings";
};

TEST_F(History, NoRootIsAnEmptyHistory) {
  const HistoryReport report = collect();
  EXPECT_TRUE(report.recordings.empty());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report_text(OutputMode::Human, report).value(), "No recordings found.");
  EXPECT_EQ(report_text(OutputMode::Json, report).value(),
            "{\n  \"recordings\": [],\n  \"failures\": []\n}");
}

TEST_F(History, UnreadableRunsBecomeFailuresAndPlainFilesAreIgnored) {
  run("rec_ok", "2026-11-23T10:00:00+00:00");
  // A directory without a manifest is a run that cannot be read, while the plain file below is no
  // run and leaves no trace in the report.
  fs::create_directories(root / "rec_empty");
  std::ofstream(root / "notes.txt") << "x";
  const fs::path v2 = run("rec_v2", "2026-11-23T11:00:00+00:00");
  {
    std::ifstream in(v2 / "manifest.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 18 is the length of the text "schema_version":1 with its quotes. The search relies on the
    // manifest being written without spaces; if the text were not found, replace would throw and
    // the test would fail.
    text.replace(text.find(R"("schema_version":1)"), 18, R"("schema_version":2)");
    std::ofstream(v2 / "manifest.json") << text;
  }
  HistoryReport report = collect();
  EXPECT_EQ(ids(report), std::vector<std::string>{"rec_ok"});
  // The failures come in directory order, which is not fixed, so they are sorted before the
  // comparison.
  std::sort(report.failures.begin(), report.failures.end());
  EXPECT_EQ(report.failures, (std::vector<std::string>{
                                 "failed to read recording " + (root / "rec_empty").string(),
                                 "unsupported recording manifest version 2 in " + v2.string()}));
  // The same failures without a row: the count stands alone here, and follows the table on a line
  // of its own below.
  HistoryReport none{{}, report.failures};
  EXPECT_EQ(report_text(OutputMode::Human, none).value(),
            "2 recording manifest(s) could not be read");
  EXPECT_TRUE(report_text(OutputMode::Human, report)
                  .value()
                  .ends_with("\n2 recording manifest(s) could not be read"));
}

// A run left "preparing" or "recording" is "recording" only while its lock is held.
TEST_F(History, TheEffectiveStatusFollowsTheLock) {
  // The start times fall by one hour from run to run, which fixes the order of the rows expected
  // below.
  const fs::path held = run("rec_held", "2026-11-23T10:00:00+00:00", RecordingStatus::Recording);
  const fs::path preparing =
      run("rec_preparing", "2026-11-23T09:00:00+00:00", RecordingStatus::Preparing);
  const fs::path left = run("rec_left", "2026-11-23T08:00:00+00:00", RecordingStatus::Recording);
  run("rec_nolock", "2026-11-23T07:00:00+00:00", RecordingStatus::Recording);
  run("rec_failed", "2026-11-23T06:00:00+00:00", RecordingStatus::Failed);
  // Both locks are held by these variables until the test ends, so they are still taken while the
  // history is collected. The third lock is released at once: its run must look the same as one
  // that never had a lock.
  auto lock_a = platform::LockFile::acquire(held / "active.lock");
  auto lock_b = platform::LockFile::acquire(preparing / "active.lock");
  { auto released = platform::LockFile::acquire(left / "active.lock"); }
  ASSERT_TRUE(lock_a && lock_b);
  const HistoryReport report = collect();
  std::vector<std::string> statuses;
  for (const auto& row : report.recordings) statuses.push_back(row.run_id + " " + row.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"rec_held recording", "rec_preparing recording",
                                                "rec_left interrupted", "rec_nolock interrupted",
                                                "rec_failed failed"}));
  EXPECT_EQ(report.recordings[0].path, held.string());
}

TEST_F(History, TheCutoffAndTheOrder) {
  const auto now = std::chrono::system_clock::now();
  run("rec_25h", rfc3339_utc(now - std::chrono::hours(25)));
  run("rec_23h", rfc3339_utc(now - std::chrono::hours(23)));
  run("rec_word", "yesterday");
  run("rec_word2", "a while ago");
  const __int128 now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The cutoff is 24 h back (86,400 s in ns): the run of 25 h ago drops out and that of 23 h ago
  // stays. The two whose start is no date-time stay as well.
  EXPECT_EQ(ids(collect(now_ns - __int128{86'400'000'000'000})),
            (std::vector<std::string>{"rec_23h", "rec_word", "rec_word2"}));
  // Start texts that are no date-time come after the dated ones, the greater text first:
  // "yesterday" before "a while ago".
  EXPECT_EQ(ids(collect()),
            (std::vector<std::string>{"rec_23h", "rec_25h", "rec_word", "rec_word2"}));

  // The same instant written in two offsets: decided by the text, greater first.
  fs::remove_all(root);
  run("rec_utc", "2026-11-23T10:00:00+00:00");
  run("rec_plus2", "2026-11-23T12:00:00+02:00");
  // One second later wins although its text sorts below "2026-11-23T12:00:00+02:00": the instant
  // decides first, and the text only between equal instants.
  run("rec_later", "2026-11-23T10:00:01+00:00");
  EXPECT_EQ(ids(collect()), (std::vector<std::string>{"rec_later", "rec_plus2", "rec_utc"}));
}

TEST_F(History, TheJsonRowAndTheHumanCells) {
  // The offset is +08:00 so that a conversion to UTC would show: the cell must read 10:15, not
  // 02:15.
  run("rec_a", "2026-11-23T10:15:30+08:00", RecordingStatus::Partial, std::nullopt, std::nullopt);
  // 3725 s is 3600 + 2 * 60 + 5, shown as "1h 02m 05s"; 1280 bytes are 1.25 * 1024, shown as "1.2
  // KiB".
  run("rec_b", "yesterday", RecordingStatus::Completed, 3725.0, 1280);
  const HistoryReport report = collect();
  // This mode writes the row without line breaks or spaces, so a run of several keys can be found
  // as one text. The match stops where the path begins, because the temporary directory differs on
  // each run.
  const std::string json = report_text(OutputMode::Jsonl, report).value();
  EXPECT_NE(
      json.find(R"({"run_id":"rec_a","preset":"teleop","started_at":"2026-11-23T10:15:30+08:00",)"
                R"("duration_s":null,"size_bytes":null,"status":"partial","path":")"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("duration_s":3725.0,"size_bytes":1280,"status":"completed")"),
            std::string::npos)
      << json;
  const std::string human = report_text(OutputMode::Human, report).value();
  EXPECT_NE(human.find("2026-11-23 10:15"), std::string::npos) << human;
  EXPECT_NE(human.find("│ rec_b"), std::string::npos) << human;
  EXPECT_NE(human.find("yesterday"), std::string::npos) << human;
  EXPECT_NE(human.find("1h 02m 05s"), std::string::npos) << human;
  EXPECT_NE(human.find("1.2 KiB"), std::string::npos) << human;
  EXPECT_EQ(std::count(human.begin(), human.end(), '\n') >= 5, true);
  // Two "—" cells for rec_a's absent duration and size.
  std::size_t dashes = 0;
  // Searching on from at + 1 lands inside the dash's three UTF-8 bytes, where no other dash can
  // begin, so each one is counted once.
  for (auto at = human.find("—"); at != std::string::npos; at = human.find("—", at + 1)) ++dashes;
  EXPECT_EQ(dashes, 2u) << human;
  for (const char* title : {"ID", "Preset", "Started", "Duration", "Size", "Status"}) {
    EXPECT_NE(human.find(title), std::string::npos) << title;
  }
}

// Through the data root: the exit code, and a number of days too large for any date.
TEST(RecordList, ExitCodeAndHugeDays) {
  // Points the data root at a temporary home, where no recordings directory exists for the first
  // two calls.
  sdk::testing::TestHome home;
  test::ScopedEnv colour("NO_COLOR", "1");
  EXPECT_EQ(list_recording_history(OutputMode::Json, std::nullopt).value(), 0u);
  // The largest 32-bit number of days puts the cutoff about 3.7e23 ns back, beyond what 64 bits
  // hold; the command must still succeed.
  EXPECT_EQ(list_recording_history(OutputMode::Json, 4294967295u).value(), 0u);
  fs::create_directories(home.path() / ".ovix" / "recordings" / "rec_broken");
  // The one directory has no manifest, so the report holds a single failure and no row, and the
  // command still returns a value: the exit code 1.
  EXPECT_EQ(list_recording_history(OutputMode::Json, std::nullopt).value(), 1u);
}

}  // namespace
}  // namespace ovix::cli::record

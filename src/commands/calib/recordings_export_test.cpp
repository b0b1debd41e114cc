/*
 * Runs the export's collection over recordings trees built in temporary directories and compares
 * the section, the failure texts and the staged copies with what is expected. The fixture helpers
 * work in a chain: a manifest text is built, altered by text replacement, written into a run
 * directory, and then collected for a date range. Run names start with successive letters because
 * the expectations index the results in name order. The last test needs no disk and checks how
 * failure entries shorten paths.
 */
#include "commands/calib/recordings_export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "sdk/storage/run_lock.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::calib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Local days are the export's: the tests fix the zone.
class RecordingsExport : public ::testing::Test {
 protected:
  // The zone variable is already set when the fixture is constructed; `tzset` makes the C library
  // take it up before a run is dated.
  void SetUp() override {
    ::tzset();
    fs::create_directories(root_);
  }
  // A test body that sets another zone has left its scope by now, so the C library has to read the
  // variable once more.
  void TearDown() override { ::tzset(); }

  // A manifest that passes the validation as it stands, running from 10:00 to 10:05 UTC on
  // 2026-12-10, inside the default range of `collect`. `steps` is raw JSON for the array; `extra`
  // lands right after it, so it has to begin with its own comma.
  static std::string manifest(
      const std::string& run_id, const std::string& extra = "",
      const std::string& steps = R"([{"file":"steps/000-flat_open.mcap","complete":true}])") {
    return R"({"schema_version":2,"calibration_type":"hand_model","run_id":")" + run_id +
           R"(","source":"ovix_cli","status":"success","started_at":"2026-12-10T10:00:00Z","ended_at":"2026-12-10T10:05:00Z",)"
           R"("privacy":{"redacted":false,"data_class":"raw_motion_data"},"full_recording":{"file":"full.mcap"},"steps":)" +
           steps + extra + "}";
  }
  // `text` with `from` replaced by `to`.
  static std::string with(std::string text, const std::string& from, const std::string& to) {
    // Replaces the first occurrence only. A text that isn't found fails the test, since the run
    // would otherwise be written unaltered and check something else.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // `replace` throws when given `npos`, and the expectation above doesn't stop the function.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  // A run directory with its manifest (raw text) and files.
  fs::path run(const std::string& name, const std::string& manifest_text,
               std::vector<std::string> files = {"full.mcap", "steps/000-flat_open.mcap"}) {
    // `steps` is the one subdirectory made here, so `files` may name entries at the top of the run
    // or in `steps`. Each file holds its own name in its text, which lets a test tell the copies
    // apart.
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "steps");
    std::ofstream(dir / "manifest.json") << manifest_text;
    for (const auto& f : files) std::ofstream(dir / f) << "bytes of " << f;
    return dir;
  }
  // Both days are included; the default is the whole of December 2026.
  CollectedCalibrationRecordings collect(year_month_day first = 2026y / 12 / 1,
                                         year_month_day last = 2026y / 12 / 31) {
    return collect_calibration_recordings(root_, staging_.path(), {first, last}, home_.path());
  }
  // One line per failure: stage, path and error, with "-" standing for an entry without a path.
  std::vector<std::string> errors(const CollectedCalibrationRecordings& c) {
    std::vector<std::string> out;
    for (const auto& f : c.failures)
      out.push_back(f.stage + " " + f.path.value_or("-") + " " + f.error);
    return out;
  }

  test::ScopedEnv tz_{"TZ", "UTC"};
  // Must stay above `root_`, whose initializer reads `home_`: members are initialized in the order
  // of declaration. `outside_` holds the targets of links that lead out of the recordings.
  test::TempDir home_, staging_, outside_;
  fs::path root_ = home_.path() / ".ovix" / "calibration" / "recordings";
};

// A user who never recorded anything has no such directory; that counts as zero runs and isn't a
// problem to report.
TEST_F(RecordingsExport, NoRootIsAnEmptySectionWithoutFailure) {
  fs::remove_all(root_);
  auto c = collect();
  EXPECT_TRUE(c.failures.empty());
  EXPECT_EQ(c.section.discovered_runs, 0u);
  EXPECT_EQ(c.section.data_class, "raw_motion_data");
}

TEST_F(RecordingsExport, AGoodRunIsCopiedWithEachFileOnce) {
  // The step listed twice and the full recording listed as a step are copied once.
  run("r1",
      manifest(
          "r1", "",
          R"([{"file":"steps/000-flat_open.mcap"},{"file":"steps/000-flat_open.mcap"},{"file":"full.mcap"}])"));
  auto c = collect();
  // The streamed operand is evaluated only when the expectation fails, so indexing the empty list
  // does no harm on success.
  EXPECT_TRUE(c.failures.empty()) << errors(c)[0];
  ASSERT_EQ(c.section.runs.size(), 1u);
  const auto& r = c.section.runs[0];
  // Four references in the manifest (the full recording, the step twice, the full recording as a
  // step) come down to two files; the manifest itself is the third.
  EXPECT_EQ(r.files,
            (std::vector<std::string>{"full.mcap", "manifest.json", "steps/000-flat_open.mcap"}));
  EXPECT_FALSE(r.partial_snapshot);
  EXPECT_EQ(r.time_basis, "manifest");
  EXPECT_EQ(c.section.exported_files, 3u);
  EXPECT_EQ(c.section.exported_runs, 1u);
  std::ifstream copied(staging_.path() / "r1" / "steps" / "000-flat_open.mcap");
  std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "bytes of steps/000-flat_open.mcap");
}

// Each directory but the first breaks one rule, so every failure text can be tied to its check.
// Eight directories are discovered, one is selected and seven are reported.
TEST_F(RecordingsExport, EachBadRunIsReportedAndTheOthersGoOn) {
  run("a-good", manifest("a-good"));
  run("b-mismatch", manifest("another-id"));
  // Has neither source nor privacy data, yet the schema is what gets reported: that check comes
  // first.
  run("c-schema", R"({"schema_version":3,"calibration_type":"hand_model","run_id":"c-schema"})");
  run("d-source", with(manifest("d-source"), R"("source":"ovix_cli")", R"("source":"ovix_web")"));
  run("e-privacy", with(manifest("e-privacy"), R"("redacted":false)", R"("redacted":true)"));
  run("f-broken", "{not json");
  // The link's target is a manifest that would pass, which leaves the link itself as the reason
  // for the refusal.
  const fs::path link_manifest = run("g-link", "");
  fs::remove(link_manifest / "manifest.json");
  std::ofstream(outside_.path() / "m.json") << manifest("g-link");
  fs::create_symlink(outside_.path() / "m.json", link_manifest / "manifest.json");
  // The padding alone is as long as the limit, so the surrounding JSON pushes the file over it
  // while the text stays well-formed.
  run("h-huge", manifest("h-huge", ",\"pad\":\"" + std::string(kMaxManifestBytes, 'x') + "\""));
  // Neither a link to a run nor a plain file in the root is counted or reported.
  fs::create_directory_symlink(root_ / "a-good", root_ / "i-link");
  std::ofstream(root_ / "j-file") << "x";

  auto c = collect();
  // The eight directories a to h; the link and the plain file would make it ten.
  EXPECT_EQ(c.section.discovered_runs, 8u);
  EXPECT_EQ(c.section.selected_runs, 1u);
  EXPECT_EQ(c.section.runs[0].run_id, "a-good");
  std::vector<std::string> got = errors(c);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(
      got[0],
      "calibration_manifest b-mismatch/manifest.json manifest run_id does not match its directory");
  EXPECT_EQ(got[1],
            "calibration_manifest c-schema/manifest.json unsupported calibration manifest "
            "schema/type: 3/hand_model");
  EXPECT_EQ(got[2],
            "calibration_manifest d-source/manifest.json unsupported calibration source ovix_web");
  EXPECT_EQ(
      got[3],
      "calibration_manifest e-privacy/manifest.json calibration privacy metadata is inconsistent");
  // The JSON parser's own message follows the prefix, so just the beginning is compared.
  EXPECT_TRUE(got[4].starts_with("calibration_manifest f-broken/manifest.json invalid manifest: "))
      << got[4];
  EXPECT_EQ(got[5], "calibration_manifest g-link/manifest.json manifest is not a regular file");
  EXPECT_EQ(
      got[6],
      "calibration_manifest h-huge/manifest.json cannot read manifest: larger than 1048576 bytes");
}

// Two paths that leave the run, one link inside it and one good step: the bad ones must not keep
// the good one, listed last, from being copied.
TEST_F(RecordingsExport, UnsafeOrLinkedFilesAreLeftOutOfAPartialSnapshot) {
  const fs::path dir = run(
      "r1",
      manifest(
          "r1", "",
          R"([{"file":"../../x"},{"file":"/etc/hostname"},{"file":"steps/link.mcap"},{"file":"steps/000-flat_open.mcap"}])"));
  std::ofstream(outside_.path() / "secret") << "not to be copied";
  fs::create_symlink(outside_.path() / "secret", dir / "steps" / "link.mcap");
  auto c = collect();
  ASSERT_EQ(c.section.runs.size(), 1u);
  EXPECT_TRUE(c.section.runs[0].partial_snapshot);
  EXPECT_EQ(c.section.runs[0].files,
            (std::vector<std::string>{"full.mcap", "manifest.json", "steps/000-flat_open.mcap"}));
  // The run is listed in the section, but a partial copy doesn't count as exported.
  EXPECT_EQ(c.section.exported_runs, 0u);
  // An unsafe path is reported without a path, while the link, whose name is plain, is shown
  // relative to the root.
  EXPECT_EQ(errors(c),
            (std::vector<std::string>{
                "calibration_copy - unsafe run-relative path",
                "calibration_copy - unsafe run-relative path",
                "calibration_copy r1/steps/link.mcap referenced path is not a regular file",
            }));
  EXPECT_FALSE(fs::exists(staging_.path() / "r1" / "steps" / "link.mcap"));
}

// Covers a run inside the range, one that only reaches into it, one long before it, one without a
// readable start and one whose offset moves it to another day.
TEST_F(RecordingsExport, RunsAreDatedByTheirManifestOrTheirDirectory) {
  const auto dated = [&](const std::string& id, const std::string& started,
                         const std::string& ended) {
    return with(with(manifest(id), "2026-12-10T10:00:00Z", started), "2026-12-10T10:05:00Z", ended);
  };
  run("a-recording",
      with(manifest("a-recording"), R"("status":"success")", R"("status":"recording")"));
  // Begins on 11-30 and ends at 00:30 on 12-01: touching the first day of the range is enough.
  run("b-midnight", dated("b-midnight", "2026-11-30T23:30:00Z", "2026-12-01T00:30:00Z"));
  // Outside the range, which leaves the run out without a failure.
  run("c-old", dated("c-old", "2025-01-01T00:00:00Z", "2025-01-01T00:10:00Z"));
  // "yesterday" can't be read as a time, so the directory's modification time decides, although
  // the end is well-formed.
  const fs::path undated =
      run("d-undated", dated("d-undated", "yesterday", "2026-12-10T10:05:00Z"));
  const auto noon = static_cast<time_t>(
      duration_cast<seconds>((sys_days(2026y / 12 / 15) + 12h).time_since_epoch()).count());
  const timespec when[2] = {{noon, 0}, {noon, 0}};
  // Has to come after `run`, because creating entries in the directory would set its modification
  // time to the present again.
  ASSERT_EQ(::utimensat(AT_FDCWD, undated.c_str(), when, 0), 0);
  // An offset moves the local day: 23:30 at -02:00 is the next day in UTC.
  run("e-offset", dated("e-offset", "2026-11-30T23:30:00-02:00", "2026-11-30T23:40:00-02:00"));

  auto c = collect();
  EXPECT_TRUE(c.failures.empty());
  std::vector<std::string> selected;
  for (const auto& r : c.section.runs)
    selected.push_back(r.run_id + " " + r.time_basis + (r.partial_snapshot ? " partial" : ""));
  EXPECT_EQ(selected,
            (std::vector<std::string>{"a-recording manifest partial", "b-midnight manifest",
                                      "d-undated directory_mtime", "e-offset manifest"}));
  // Outside the undated run's day it is left out.
  EXPECT_EQ(collect(2026y / 12 / 16, 2026y / 12 / 31).section.runs.size(), 0u);
}

// The clock set back across midnight while a run went on, in Berlin's summer: it began at
// 00:00:04 local on 07-02 (22:00:04Z) and ended at 23:00:26 local on 07-01 (21:00:26Z). Its
// lines are of both days: it is in the bundle of each, and of neither day beside them.
TEST_F(RecordingsExport, ARunWhoseClockWasSetBackAcrossMidnightIsOnBothDays) {
  test::ScopedEnv berlin("TZ", "Europe/Berlin");
  ::tzset();
  run("set-back", with(with(manifest("set-back"), "2026-12-10T10:00:00Z", "2026-07-01T22:00:04Z"),
                       "2026-12-10T10:05:00Z", "2026-07-01T21:00:26Z"));
  // Berlin is two hours ahead of UTC in July, so the run touches 07-01 and 07-02; the days on
  // either side show that the range isn't widened further.
  const struct {
    year_month_day day;
    std::size_t runs;
  } cases[] = {{2026y / 6 / 30, 0}, {2026y / 7 / 1, 1}, {2026y / 7 / 2, 1}, {2026y / 7 / 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.day.day()));
    const auto collected = collect(c.day, c.day);
    EXPECT_TRUE(collected.failures.empty()) << errors(collected).front();
    EXPECT_EQ(collected.section.runs.size(), c.runs);
  }
}

// A run whose manifest still says "recording" is exported as such only while its writer holds
// the run's lock; without one (its process ended without finishing it) it was interrupted. The
// manifest copied into the bundle stays as it was read.
TEST_F(RecordingsExport, ARecordingRunNobodyWritesIsInterrupted) {
  // One run per combination of manifest status and lock; `shown` and `partial` are what the export
  // should make of it.
  struct Case {
    const char* id;
    const char* status;  // the manifest's
    const char* lock;    // "held", "left" (the file, unlocked), "odd" (a folder) or "none"
    const char* shown;
    bool partial;
  };
  const Case cases[] = {
      {"a-live", "recording", "held", "recording", true},
      {"b-killed", "recording", "left", "interrupted", true},
      {"c-killed-older", "recording", "none", "interrupted", true},
      {"d-finished", "success", "none", "success", false},
      {"e-cancelled", "cancelled", "left", "cancelled", false},
      // A lock that cannot be looked at leaves the manifest's word, with a failure.
      {"f-odd-lock", "recording", "odd", "recording", true},
  };
  // Keeps the "held" locks alive until the test ends, past the collection that has to find them
  // taken.
  std::vector<platform::LockFile> held;
  for (const Case& c : cases) {
    const std::string status = std::string(R"("status":")") + c.status + "\"";
    const fs::path dir = run(c.id, with(manifest(c.id), R"("status":"success")", status));
    if (std::string_view(c.lock) == "none") continue;
    if (std::string_view(c.lock) == "odd") {
      // A directory where the lock file belongs makes the inspection itself fail, which is
      // different from finding no lock.
      fs::create_directory(dir / sdk::kRunLockFileName);
      continue;
    }
    auto lock = sdk::hold_run_lock(dir);
    ASSERT_TRUE(lock) << lock.error().message();
    // A "left" lock isn't moved out, so it goes with this iteration and leaves its file behind.
    if (std::string_view(c.lock) == "held") held.push_back(std::move(*lock));
  }
  auto c = collect();
  const auto got = errors(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      got[0].starts_with("calibration_manifest f-odd-lock/active.lock cannot inspect run lock: "))
      << got[0];
  // The loop below pairs results and cases by index, which holds because the ids are in
  // alphabetical order.
  ASSERT_EQ(c.section.runs.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(c.section.runs[i].status, cases[i].shown);
    EXPECT_EQ(c.section.runs[i].partial_snapshot, cases[i].partial);
  }
  // The section calls this run "interrupted", while its staged manifest must still say
  // "recording".
  std::ifstream copied(staging_.path() / "b-killed" / "manifest.json");
  const std::string text((std::istreambuf_iterator<char>(copied)), {});
  EXPECT_NE(text.find(R"("status":"recording")"), std::string::npos) << text;
}

// The root lies below the home, so the order of replacement shows: with the home replaced first,
// the root would no longer be found in the text.
TEST(RecordingsExportFailure, PathsAreShownBelowTheRootAndTheHomeAsTilde) {
  const fs::path home = "/home/ann";
  const fs::path root = "/home/ann/.ovix/calibration/recordings";
  struct Case {
    std::optional<fs::path> path;
    std::string message;
    // Empty where no relative path may be shown: no path given, the root itself, or a path with
    // ".." in it. In that last case the text still gets its root shortened.
    std::optional<std::string> rel;
    std::string error;
  };
  const Case cases[] = {
      {root / "left/run1/manifest.json",
       "cannot open " + (root / "left/run1/manifest.json").string() + ": denied",
       "left/run1/manifest.json",
       "cannot open <calibration-recordings>/left/run1/manifest.json: denied"},
      {std::nullopt, "cannot list " + root.string(), std::nullopt,
       "cannot list <calibration-recordings>"},
      {root / "r", "see /home/ann/notes.txt", "r", "see ~/notes.txt"},
      {root, "at " + root.string(), std::nullopt, "at <calibration-recordings>"},
      {root / "a/../b", "at " + (root / "a/../b").string(), std::nullopt,
       "at <calibration-recordings>/a/../b"},
  };
  for (const Case& c : cases) {
    const ExportFailureEntry e =
        calibration_failure_entry("calibration_copy", root, c.path, c.message, home);
    EXPECT_EQ(e.stage, "calibration_copy");
    EXPECT_EQ(e.path, c.rel) << c.message;
    EXPECT_EQ(e.error, c.error);
  }
}

}  // namespace
}  // namespace ovix::cli::calib

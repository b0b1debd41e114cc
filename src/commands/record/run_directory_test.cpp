// A record run's directory: run ids, the first manifest and its private files, the lock as
// another process sees it, the outcome kinds of the finalisation, and hand-made directories
// that the reading refuses with their texts.

#include "commands/record/run_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "sdk/storage/storage_test_home.hpp"
#include "support/env.hpp"

namespace ovix::cli::record {
namespace {

namespace fs = std::filesystem;
using docs::RecordingStatus;
using docs::StopReason;

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
  // the next one already sees the whole text on disk.
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  // `lstat` looks at the entry itself and does not follow a link. The mask leaves only the
  // permission bits, so the file type does not disturb the comparison.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<docs::ManifestChannel> one_channel() {
  return {{"/SN-H/joint_states", "joint_states", "subscribe", "device", 330, true}};
}

class RunDirectory : public ::testing::Test {
 protected:
  // With UTC0 local time equals UTC, which gives `started_at` a known offset. `tzset` makes the C
  // library take up the changed variable, since `localtime_r` need not look at it again.
  RunDirectory() : zone_("TZ", "UTC0") { ::tzset(); }
  ~RunDirectory() override { ::tzset(); }
  test::ScopedEnv zone_;
  sdk::testing::TestHome home;
};

TEST(RunId, CarriesLocalTimeProcessAndAtLeastTwoSequenceDigits) {
  // POSIX counts offsets west of UTC as positive, so "XXX-1" lies one hour ahead: 08:15 UTC
  // becomes 09:15 local time, the 091500 in the ids below.
  test::ScopedEnv zone("TZ", "XXX-1");
  ::tzset();
  const auto at =
      std::chrono::system_clock::time_point{std::chrono::seconds{1797754500}};  // 08:15 UTC
  // The width of two is a minimum: 0 is padded to 00, 10 fits exactly and 100 is written in full.
  EXPECT_EQ(run_id(at, 4242, 0), "rec_20261220_091500_4242_00");
  EXPECT_EQ(run_id(at, 4242, 10), "rec_20261220_091500_4242_10");
  EXPECT_EQ(run_id(at, 4242, 100), "rec_20261220_091500_4242_100");
}

TEST_F(RunDirectory, ANewRunIsPreparingWithItsLockHeldAndPrivateFiles) {
  // Under this mask a file made with ordinary permissions would be readable by everyone, so the
  // modes checked below must come from the code and not from a strict umask. The mask belongs to
  // the whole process and is restored before the first ASSERT, which could leave the test early.
  const mode_t previous = ::umask(022);
  auto run = new_recording_run("teleop", {{"SN-G", "ovix_glove", std::nullopt, std::nullopt}},
                               one_channel(), std::nullopt);
  auto second = new_recording_run("teleop", {}, {}, "Ada");
  ::umask(previous);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(run->run_dir.parent_path(), home.path() / ".ovix" / "recordings");
  // One process, two runs: the sequence goes up by one.
  const auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  // Compares the two numbers with each other and not with fixed values, because other tests in the
  // same process also advance the counter.
  EXPECT_EQ(seq(second->manifest.run_id), seq(run->manifest.run_id) + 1);
  EXPECT_EQ(run->recording_file_path(), run->run_dir / "recording.mcap");

  const std::string text = read_text(run->manifest_path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // A line feed at index 1 means that the first line holds only the opening brace.
  EXPECT_EQ(text.find('\n'), 1u) << "pretty-printed";
  auto value = base::json::parse(text);
  ASSERT_TRUE(value);
  const auto& object = value->as_object();
  // Keys in the manifest's order; absent members left out, `failures` always there.
  std::vector<std::size_t> at;
  for (const char* key :
       {"schema_version", "run_id", "preset", "status", "started_at", "cli_version", "devices",
        "channels", "recording", "privacy", "failures"}) {
    // The line feed and the two-space indent match top-level keys only; members of nested objects
    // are indented further.
    at.push_back(text.find(std::string("\n  \"") + key + "\": "));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  // Rising text positions prove the order of the keys, which a parsed object alone might not show.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // Equal counts rule out further members: `user_name`, `ended_at` and `stop_reason` are unset
  // here and must be absent.
  EXPECT_EQ(object.size(), at.size());
  const auto member = [&](const char* key, const char* expected) {
    // Compares parsed values, so the compact expected text matches the pretty-printed file.
    EXPECT_EQ(*object.find(key), *base::json::parse(expected)) << key;
  };
  member("recording", R"({"file":"recording.mcap","complete":false,"compression":"lz4"})");
  member("devices", R"([{"sn":"SN-G","device_type":"ovix_glove"}])");
  member("privacy", R"({"redacted":false,"data_class":"raw_motion_and_control_data"})");
  EXPECT_EQ(object.find("status")->as_string(), "preparing");
  EXPECT_EQ(object.find("cli_version")->as_string(), "2026.11.23");
  EXPECT_TRUE(object.find("started_at")->as_string().ends_with("+00:00"));
  // The second run was given a name, so here the optional member does appear.
  EXPECT_NE(read_text(second->manifest_path).find(R"("user_name": "Ada")"), std::string::npos);

  EXPECT_EQ(mode_of(run->run_dir), 0700u);
  EXPECT_EQ(mode_of(run->manifest_path), 0600u);
  EXPECT_EQ(mode_of(run->run_dir / "active.lock"), 0600u);
  // The query runs in the process that holds the lock and must still report it as active.
  EXPECT_EQ(recording_lock_active(run->run_dir).value(), true);
  run->lock.release();
  // The file still exists at this point, so the answer depends on the lock and not on the file's
  // presence.
  EXPECT_EQ(recording_lock_active(run->run_dir).value(), false);
  EXPECT_TRUE(fs::exists(run->run_dir / "active.lock"));  // left in place
  fs::remove(run->run_dir / "active.lock");
  // Without the file the answer is a plain false, not an error.
  EXPECT_EQ(recording_lock_active(run->run_dir).value(), false);

  // Works although the lock is released and its file is gone: writing a manifest does not consult
  // the lock.
  ASSERT_TRUE(mark_recording(*run));
  EXPECT_EQ(read_manifest(run->run_dir).value().status, RecordingStatus::Recording);
}

// The finalisation by outcome kind: the summary's figures, or the size on disk.
TEST_F(RunDirectory, TheFinalisationFillsTheArtifactByOutcome) {
  // The same summary is passed in each case, so the rows other than `Summary` also show that it is
  // ignored there. Its 4096 bytes differ from the 5 on disk, which tells the two sources of the
  // size apart.
  recording::RecordingSummary summary;
  summary.duration_s = 12.5;
  summary.stats.message_count = 900;
  summary.stats.size_bytes = 4096;
  const struct {
    OutcomeKind outcome;
    bool file_on_disk;
    const char* artifact;
  } cases[] = {
      {OutcomeKind::Summary, true,
       R"({"file":"recording.mcap","complete":true,"compression":"lz4","duration_s":12.5,"size_bytes":4096,"total_frames":900})"},
      {OutcomeKind::Finished, true,
       R"({"file":"recording.mcap","complete":true,"compression":"lz4","size_bytes":5})"},
      {OutcomeKind::Unfinished, true,
       R"({"file":"recording.mcap","complete":false,"compression":"lz4","size_bytes":5})"},
      {OutcomeKind::Unfinished, false,
       R"({"file":"recording.mcap","complete":false,"compression":"lz4"})"},
  };
  for (const auto& c : cases) {
    // Each case gets a run directory of its own, so no recording file is left over for the case
    // that expects none.
    auto run = new_recording_run("teleop", {}, one_channel(), std::nullopt);
    ASSERT_TRUE(run) << run.error().text();
    if (c.file_on_disk) write_text(run->recording_file_path(), "12345");
    ASSERT_TRUE(finalize_manifest(*run, RecordingStatus::Partial, StopReason::ChannelFailed,
                                  c.outcome, summary,
                                  {"required channel /SN-H/joint_states stopped producing data"}));
    // Checks the stored JSON first and then the same file through `read_manifest`, which covers
    // both directions of the codec.
    auto value = base::json::parse(read_text(run->manifest_path));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->as_object().find("recording"), *base::json::parse(c.artifact));
    auto back = read_manifest(run->run_dir);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->status, RecordingStatus::Partial);
    EXPECT_EQ(back->stop_reason, StopReason::ChannelFailed);
    EXPECT_TRUE(back->ended_at);
    EXPECT_EQ(back->failures, std::vector<std::string>{
                                  "required channel /SN-H/joint_states stopped producing data"});
  }
}

// A manifest an older program wrote with "teleop_disconnected" reads as teleop_ended and is
// written back "teleop_ended".
TEST_F(RunDirectory, AnOlderStopReasonNameIsReadAndWrittenBackInItsNewName) {
  auto run = new_recording_run("teleop", {}, one_channel(), std::nullopt);
  ASSERT_TRUE(run) << run.error().text();
  // A new manifest has no stop reason, so the run is finalised first to get one that can be
  // replaced.
  ASSERT_TRUE(finalize_manifest(*run, RecordingStatus::Completed, StopReason::TeleopEnded,
                                OutcomeKind::Unfinished, std::nullopt, {}));
  std::string text = read_text(run->manifest_path);
  const auto at = text.find(R"("stop_reason": "teleop_ended")");
  ASSERT_NE(at, std::string::npos) << text;
  // 29 is the length of the text searched for above, quotes included: 13 for the key, 2 for the
  // colon and space, 14 for the value.
  text.replace(at, 29, R"("stop_reason": "teleop_disconnected")");
  // Written as raw text, because going through `write_manifest` would produce the new name.
  write_text(run->manifest_path, text);
  auto read = read_manifest(run->run_dir);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->stop_reason, StopReason::TeleopEnded);
  // Takes over the decoded manifest, so the write below starts from what was read and not from the
  // context's earlier copy.
  run->manifest = *read;
  ASSERT_TRUE(write_manifest(*run));
  const std::string written = read_text(run->manifest_path);
  EXPECT_NE(written.find(R"("stop_reason": "teleop_ended")"), std::string::npos) << written;
  EXPECT_EQ(written.find("teleop_disconnected"), std::string::npos);
}

// Hand-made run directories: each refusal's text, never a crash.
TEST_F(RunDirectory, HandMadeManifestsAreRefusedWithTheirTexts) {
  auto made = new_recording_run("teleop", {}, one_channel(), std::nullopt);
  ASSERT_TRUE(made) << made.error().text();
  const std::string good = read_text(made->manifest_path);
  const fs::path dir = made->run_dir;
  const std::string d = dir.string();
  std::string version_two = good;
  // 19 is the length of the text being replaced; only the digit changes, so the version is the
  // sole reason for the refusal.
  version_two.replace(version_two.find(R"("schema_version": 1)"), 19, R"("schema_version": 2)");
  std::string unknown_key = good;
  // Index 1 is just after the opening brace. The inserted member ends with a comma, so the
  // document stays valid JSON.
  unknown_key.insert(1, R"("extra": {"x": [1, 2]},)");
  std::string not_utf8 = good;
  // The first "teleop" in the text is the preset's value. The bytes 0xff and 0xfe occur nowhere in
  // UTF-8.
  not_utf8.replace(not_utf8.find("teleop"), 6, "tele\xff\xfe");
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"empty", "",
       "invalid recording manifest in " + d + ": EOF while parsing a value at line 1 column 0"},
      {"cut", good.substr(0, good.size() / 2), "invalid recording manifest in " + d + ": "},
      {"oversized", std::string(kManifestReadLimit + 1, ' '),
       "invalid recording manifest in " + d + ": the file holds 1048577 bytes, more than 1048576"},
      {"version 2", version_two, "unsupported recording manifest version 2 in " + d},
      {"unknown key", unknown_key, ""},
      {"not UTF-8", not_utf8, "invalid recording manifest in " + d + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(made->manifest_path);
    write_text(made->manifest_path, c.text);
    auto read = read_manifest(dir);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().text();
      continue;
    }
    ASSERT_FALSE(read);
    // Compares only the beginning, so the rows that end in ": " leave the decoder's own wording
    // open.
    EXPECT_TRUE(read.error().text().starts_with(c.error)) << read.error().text();
  }
  // Links in place of the files.
  fs::remove(made->manifest_path);
  write_text(dir / "elsewhere.json", good);
  // The link leads to a valid manifest, so the refusal comes from the link and not from the
  // content.
  fs::create_symlink(dir / "elsewhere.json", made->manifest_path);
  auto linked = read_manifest(dir);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().text().starts_with("failed to read recording " + d + ": "))
      << linked.error().text();
  made->lock.release();
  fs::remove(dir / "active.lock");
  fs::create_symlink(dir / "elsewhere.json", dir / "active.lock");
  // Expects a failed result, not a false answer: a link in place of the lock file is an error and
  // must not pass for "not active".
  EXPECT_FALSE(recording_lock_active(dir));
  fs::remove(made->manifest_path);
  auto missing = read_manifest(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to read recording " + d + ": No such file or directory");
}

}  // namespace
}  // namespace ovix::cli::record

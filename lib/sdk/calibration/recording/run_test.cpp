/*
 * Checks the naming, directory allocation and final status rules of a recording run against
 * literal expected values. The name tests call pure functions with fixed inputs. The directory
 * test works in a temporary home with injected UUID and clock functions, so collisions between run
 * ids can be forced. Its calls share one root and depend on their order, because the first
 * allocation creates the directory that later ones collide with.
 */
#include "sdk/calibration/recording/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

TEST(CalibrationRun, PoseNamesAreSanitisedByteByByte) {
  struct Case {
    std::string_view name;
    std::string_view sanitized;
  };
  // The order of trimming shows in these rows: dots go before underscores, so "_.a._" loses just
  // its underscores and keeps ".a.", and "_.._" shrinks to "..", which falls back to "pose". Bytes
  // count rather than characters: the two-byte letter between "a" and "b" gives two underscores.
  const Case cases[] = {
      {"pinch index!", "pinch_index"},
      {"..x..", "x"},
      {"_.a._", ".a."},
      {"_.._", "pose"},
      {"_._", "."},
      {"\xC3\xA4\xC3\xB6", "pose"},
      {"", "pose"},
      {"a\xC3\xA4"
       "b",
       "a__b"},
      {"flat_open", "flat_open"},
      {"a/../b", "a_.._b"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_pose_name(c.name), c.sanitized) << c.name;
  EXPECT_EQ(step_file_path(7, "pinch_ring"), "steps/007-pinch_ring.mcap");
  EXPECT_EQ(step_file_path(1234, "x"), "steps/1234-x.mcap");
  const std::string temp = step_temporary_name(3, "flat open");
  EXPECT_TRUE(temp.starts_with(".003-flat_open.")) << temp;
  EXPECT_TRUE(temp.ends_with(".tmp")) << temp;
  // 36 is the length of a hyphenated UUID and 4 that of ".tmp".
  EXPECT_EQ(temp.size(), std::string(".003-flat_open.").size() + 36 + 4);
}

TEST(CalibrationRun, TheRunIdJoinsTimeSourceHandAndUuidPrefix) {
  // The extra 999 microseconds prove that the time is cut to milliseconds, not rounded: the id
  // must say .123, not .124.
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(10) +
                 std::chrono::minutes(15) + std::chrono::seconds(2) +
                 std::chrono::milliseconds(123) + std::chrono::microseconds(999);
  base::Uuid uuid{0x3f, 0x2a, 0x9c, 0x1e, 0xab, 0xcd};
  EXPECT_EQ(make_run_id(t, RecordingSource::Sdk, "left", uuid),
            "20260314T101502.123Z-ovix_sdk-left-3f2a9c1e");
  EXPECT_EQ(recording_source_name(RecordingSource::Cli), "ovix_cli");
  EXPECT_EQ(recording_source_from_name("ovix_studio"), RecordingSource::Studio);
  EXPECT_EQ(recording_source_from_name("cli"), std::nullopt);
}

base::Uuid fixed_uuid() { return base::Uuid{0xaa}; }
std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::time_point{};
}
int g_uuid_calls = 0;
// Calls 1 to 3 repeat the prefix aa000000 that is already on disk; call 4 gives bb000000, the
// first free id.
base::Uuid counting_uuid() {
  ++g_uuid_calls;
  base::Uuid u{};
  u[0] = static_cast<std::uint8_t>(g_uuid_calls > 3 ? 0xbb : 0xaa);
  return u;
}

TEST(CalibrationRun, RunDirectoriesAreRealAndUnique) {
  test::TempDir home;
  const auto root = home / "calibration" / "recordings";
  auto first =
      allocate_run_directory(root, RecordingSource::Cli, "right", {&fixed_uuid, &fixed_clock});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->run_id, "19700101T000000.000Z-ovix_cli-right-aa000000");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same four parts again: every one of the 16 attempts collides.
  auto again =
      allocate_run_directory(root, RecordingSource::Cli, "right", {&fixed_uuid, &fixed_clock});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "failed to allocate a unique calibration run id");
  // A collision is retried with a fresh id.
  g_uuid_calls = 0;
  auto retried =
      allocate_run_directory(root, RecordingSource::Cli, "right", {&counting_uuid, &fixed_clock});
  ASSERT_TRUE(retried) << retried.error();
  // One UUID is drawn per attempt, and the attempts stop at the first success.
  EXPECT_EQ(g_uuid_calls, 4);
  g_uuid_calls = 0;

  auto bad_hand = allocate_run_directory(root, RecordingSource::Cli, "Left");
  ASSERT_FALSE(bad_hand);
  EXPECT_EQ(bad_hand.error(), "invalid calibration handedness Left");

  const auto link = home / "link";
  std::filesystem::create_directory_symlink(root, link);
  // The link leads to a real directory, yet the root is refused because the link itself is not
  // followed.
  auto linked = allocate_run_directory(link, RecordingSource::Cli, "left");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), link.string() + " is not a real directory");
}

TEST(CalibrationRun, ASuccessWithAnyWarningOrIncompleteStepEndsPartial) {
  struct Case {
    const char* name;
    std::string proposed;
    std::vector<std::string> warnings;
    bool step_complete;
    std::string status;
  };
  const Case cases[] = {
      {"clean success", "success", {}, true, "success"},
      {"warning", "success", {"w"}, true, "partial"},
      {"incomplete step", "success", {}, false, "partial"},
      {"cancelled stays", "cancelled", {"w"}, false, "cancelled"},
      {"failed stays", "failed", {}, true, "failed"},
  };
  for (const Case& c : cases) {
    CalibrationManifest m;
    m.status = "recording";
    upsert_step(m, StepManifest{1, "pinch_index", "a", "b", "steps/001-pinch_index.mcap", 1, 0, 5,
                                c.step_complete});
    // The run-level incomplete flag stays false in each case, so the "incomplete step" row can
    // turn partial only through the step entry stored in the manifest.
    finish_manifest(m, c.proposed, "2026-01-01T00:00:00.000Z", false, c.warnings, std::nullopt);
    EXPECT_EQ(m.status, c.status) << c.name;
    EXPECT_EQ(m.ended_at, "2026-01-01T00:00:00.000Z");
  }
}

}  // namespace
}  // namespace ovix::sdk

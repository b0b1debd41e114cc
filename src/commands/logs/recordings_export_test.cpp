/*
 * Runs the export against real folders and checks both its report and what is left on disk. One
 * test mixes two runs that succeed with seven ids that each fail for a different reason, which
 * shows that a failure does not stop the runs after it. The other covers an unknown recordings
 * directory, one that does not exist and an empty selection.
 */
#include "commands/logs/recordings_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ovix::cli::logs {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because opening an output stream does not create them.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// `recording` is inserted as raw JSON rather than quoted text, so "{}" gives an object that names
// no file.
std::string manifest(const std::string& id, const std::string& recording, int version = 1) {
  return "{\"schema_version\":" + std::to_string(version) + ",\"run_id\":\"" + id +
         "\",\"status\":\"completed\",\"recording\":" + recording + "}";
}

TEST(ManagedRecordingsExport, RunsAreCopiedOrFailEachOnItsOwn) {
  // The recordings, the staging area and the file a run links out to, side by side in one
  // temporary folder.
  test::TempDir top;
  const fs::path root = top / "recordings";
  const fs::path staging = top / "staging";
  fs::create_directories(root);
  fs::create_directories(staging);
  put(root / "good/manifest.json", manifest("good", R"({"file":"rec.mcap","complete":true})"));
  put(root / "good/rec.mcap", "mcap");
  put(root / "good/other.txt", "not copied");
  // The named file is never created. With "complete" false that is accepted and only the manifest
  // is exported; "lost" below differs just in that flag and fails.
  put(root / "partial/manifest.json",
      manifest("partial", R"({"file":"rec.mcap","complete":false})"));
  put(root / "lost/manifest.json", manifest("lost", R"({"file":"rec.mcap","complete":true})"));
  put(root / "v2/manifest.json", manifest("v2", "{}", 2));
  // The folder is "other" but the manifest says "else", which triggers the id mismatch.
  put(root / "other/manifest.json", manifest("else", "{}"));
  // The name is refused for its separator before the file is looked up, so "sub/rec.mcap" need not
  // exist.
  put(root / "deep/manifest.json", manifest("deep", R"({"file":"sub/rec.mcap"})"));
  put(top / "outside/secret", "secret");
  fs::create_directories(root / "linked");
  put(root / "linked/manifest.json", manifest("linked", R"({"file":"rec.mcap"})"));
  // This run has a valid manifest, which is already copied when the link is found to lead out. It
  // is therefore the case that exercises the removal of a partly staged run.
  fs::create_symlink(top / "outside/secret", root / "linked/rec.mcap");

  const std::vector<std::string> ids = {"good",  "../x", "partial", "lost",  "v2",
                                        "other", "deep", "linked",  "absent"};
  const RecordingsExportResult r = export_recordings(ids, root, staging);
  EXPECT_EQ(r.section.selected_runs, 9u);
  EXPECT_EQ(r.section.exported_runs, 2u);
  // Two files from "good" and one from "partial" make three; files staged for runs that later
  // failed are not counted.
  EXPECT_EQ(r.section.exported_files, 3u);
  ASSERT_EQ(r.section.runs.size(), 2u);
  EXPECT_EQ(r.section.runs[0], (RecordingRunExportEntry{
                                   "good",
                                   "completed",
                                   true,
                                   {"recordings/good/manifest.json", "recordings/good/rec.mcap"}}));
  EXPECT_EQ(r.section.runs[1],
            (RecordingRunExportEntry{
                "partial", "completed", false, {"recordings/partial/manifest.json"}}));
  // Failures keep the order of `ids` with "good" and "partial" left out, so they can be compared
  // by index.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"../x", "invalid recording ID: ../x"},
      {"lost",
       "recording artifact rec.mcap is missing although the manifest marks the recording complete "
       "(status=completed)"},
      {"v2", "unsupported recording manifest version"},
      {"other", "recording manifest ID does not match its directory"},
      {"deep", "invalid recording artifact path"},
      {"linked", "recording artifact escapes its run directory"},
      {"absent", "No such file or directory"},
  };
  ASSERT_EQ(r.failures.size(), failures.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(r.failures[i].stage, "recording_export");
    EXPECT_EQ(r.failures[i].path, failures[i].first);
    EXPECT_EQ(r.failures[i].error, failures[i].second);
  }
  // Failed runs leave nothing in the staging area; nothing climbed out.
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(staging / "recordings"))
    staged.push_back(e.path().filename());
  // Directory iteration has no defined order, hence the sort before comparing.
  std::sort(staged.begin(), staged.end());
  EXPECT_EQ(staged, (std::vector<std::string>{"good", "partial"}));
  EXPECT_FALSE(fs::exists(staging / "recordings/good/other.txt"));
  EXPECT_FALSE(fs::exists(top / "x"));
}

TEST(ManagedRecordingsExport, WithoutARecordingsDirectoryEveryRunFails) {
  test::TempDir staging;
  const RecordingsExportResult none = export_recordings({"a", "b"}, std::nullopt, staging.path());
  ASSERT_EQ(none.failures.size(), 2u);
  // The second entry is checked to show that the loop goes on after the first failure.
  EXPECT_EQ(none.failures[1].error, "could not determine the recordings directory");
  const RecordingsExportResult missing = export_recordings({"a"}, staging / "nope", staging.path());
  ASSERT_EQ(missing.failures.size(), 1u);
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_TRUE(missing.failures[0].error.starts_with("failed to open recordings: "))
      << missing.failures[0].error;
  EXPECT_TRUE(export_recordings({}, std::nullopt, staging.path()).failures.empty());
}

}  // namespace
}  // namespace ovix::cli::logs

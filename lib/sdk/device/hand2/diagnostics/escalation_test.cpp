/*
 * Checks the escalation record on a temporary home directory: where the file lies, that state
 * survives a save and load, and what happens to files that are not version 1 records. The tests go
 * through the real file system, so they also cover the temporary file and the files set aside.
 */
#include "sdk/device/hand2/diagnostics/escalation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/storage/storage_test_home.hpp"
#include "support/files.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;

// Serials become a single folder name: the slash and the space turn into underscores, and names of
// dots only become "unknown", so ".." cannot lead out of the diagnostics folder.
TEST(Escalation, FolderPerDevice) {
  testing::TestHome home;
  const auto base = home.path() / ".ovix" / "diagnostics";
  EXPECT_EQ(escalation_record_path("AB/12 x"), base / "AB_12_x" / "escalation.json");
  EXPECT_EQ(escalation_record_path(""), base / "unknown" / "escalation.json");
  EXPECT_EQ(escalation_record_path("..."), base / "unknown" / "escalation.json");
  EXPECT_EQ(escalation_record_path(".."), base / "unknown" / "escalation.json");
}

// The three codes cover the three outcomes of loading: 7/0x1081 is both escalated and cleared,
// 3/0x2001 only cleared, and 0/0x94 neither, which makes it pending.
TEST(Escalation, RoundTripThroughTheTemporaryFile) {
  testing::TestHome home;
  const auto path = escalation_record_path("SN1");
  EscalationState state;
  state.seen[{7, 0x1081}] = 100;
  state.seen[{3, 0x2001}] = 200;
  state.seen[{0, 0x94}] = 300;
  state.escalated.insert({7, 0x1081});
  state.cleared.insert({7, 0x1081});
  state.cleared.insert({3, 0x2001});
  ASSERT_TRUE(save_escalation_record(path, escalation_record_from(state)));
  // The rename consumes the temporary file, so one left behind would mean the replacement did not
  // finish.
  EXPECT_FALSE(fs::exists(path.parent_path() / "escalation.json.tmp"));
  const std::string text = test::read_file(path);
  // Pins the two-space indentation and that version is the first key.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"seen\": [")) << text;

  auto loaded = escalation_state_from(load_escalation_record(path));
  EXPECT_EQ(loaded.seen, state.seen);
  EXPECT_EQ(loaded.escalated, (std::set<DiagPair>{{7, 0x1081}}));
  EXPECT_EQ(loaded.cleared, (std::set<DiagPair>{{3, 0x2001}}));  // escalated wins
  ASSERT_EQ(loaded.pending.size(), 1u);
  EXPECT_EQ(loaded.pending[0], (std::pair<DiagPair, std::uint64_t>{{0, 0x94}, 300}));
}

TEST(Escalation, ForeignOrBrokenFilesStartOverBesideTheOldFile) {
  testing::TestHome home;
  const auto path = escalation_record_path("SN2");
  fs::create_directories(path.parent_path());
  const std::string newer =
      R"({"version": 2, "seen": [{"component": 1, "code": 2, "first_seen_unix_s": 3,
          "cleared": false, "escalated": false}]})";
  // One row per way to fail: well formed but version 2, empty, a field of the wrong type, and a
  // root that is no object.
  const std::string texts[] = {newer, "", "{\"version\": 1, \"seen\": 5}", "[]"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Each row starts with an empty folder, so exactly one file set aside can be expected below.
    fs::remove_all(path.parent_path());
    fs::create_directories(path.parent_path());
    test::write_file(path, text);
    EXPECT_TRUE(load_escalation_record(path).seen.empty());
    // The next save keeps the file it cannot read aside and writes a version 1 file.
    EscalationRecord record;
    // A wrong version on purpose: the save must write 1, which the reload below confirms.
    record.version = 7;
    record.seen.push_back({1, 2, 3, false, false});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_escalation_record(path, record));
    const std::string said = ::testing::internal::GetCapturedStderr();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with("escalation.json.corrupt-"))
        aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The old content must survive unchanged, byte for byte.
    EXPECT_EQ(test::read_file(aside[0]), text);
    EXPECT_TRUE(said.starts_with("warning: escalation record " + path.string() + " is damaged ("))
        << said;
    auto back = load_escalation_record(path);
    EXPECT_EQ(back.version, 1u);
    ASSERT_EQ(back.seen.size(), 1u);
    EXPECT_EQ(back.seen[0].first_seen_unix_s, 3u);
  }
  EXPECT_TRUE(load_escalation_record(path.parent_path() / "missing.json").seen.empty());
  // A version 1 file is replaced in place, nothing set aside.
  ::testing::internal::CaptureStderr();
  // The file in place is now the version 1 record from the last row, so this save must be silent.
  ASSERT_TRUE(save_escalation_record(path, EscalationRecord{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 2u);  // the record and the one file set aside by the last row
}

}  // namespace
}  // namespace ovix::sdk

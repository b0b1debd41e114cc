/*
 * Runs the state file code against real files in a temporary home. The first test covers finding
 * the path and reading, with damaged contents that must give no state and stay unchanged; the
 * second covers the saved bytes, reading them back and a save that cannot finish.
 */
#include "commands/update/update_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli {
namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes exact, and the unnamed stream closes at the end of the statement,
  // so the next read sees all of them.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LoadUpdateState, ReadsTheHomeStateFileOrNothing) {
  test::TempDir home;
  // `USERPROFILE` is cleared so that `HOME` alone decides the path.
  test::ScopedEnv env({{"USERPROFILE", std::nullopt}, {"HOME", home.path().string()}});
  const auto path = home / ".ovix" / "cli" / "state.json";
  ASSERT_EQ(update_state_path(), path);
  EXPECT_FALSE(load_update_state()) << "missing file";

  // Leaves out `notified_at`, which must then read as 0.
  const std::string whole =
      R"({"checked_at":1700000000,"current_version":"0.9.0","latest_version":"1.0.0","latest_url":"https://r"})";
  // A line break after the document is accepted, unlike the stray "x" among the damaged forms.
  write(path, whole + "\n");
  const auto state = load_update_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->checked_at, 1700000000u);
  EXPECT_EQ(state->latest_version, "1.0.0");
  EXPECT_EQ(state->notified_at, 0u);

  // Every damaged form reads as no state and stays as it was.
  const std::vector<std::string> damaged = {
      "",
      "{",
      whole + "x",
      R"({"checked_at":1,"current_version":"a","latest_version":"b"})",
      R"({"checked_at":-1,"current_version":"a","latest_version":"b","latest_url":"c"})",
      R"({"checked_at":1,"checked_at":1,"current_version":"a","latest_version":"b","latest_url":"c"})",
      R"({"checked_at":1,"current_version":"a","latest_version":"b","latest_url":"c","notified_at":null})",
  };
  // The forms are an empty file, a cut one, trailing text, a missing URL, a negative time, a
  // repeated member and a null. An absent `notified_at` is fine, but a null one spoils the
  // document.
  for (const auto& text : damaged) {
    write(path, text);
    EXPECT_FALSE(load_update_state()) << text;
    std::ifstream in(path, std::ios::binary);
    // Compares the raw bytes, to show that loading neither repairs nor moves the file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_FALSE(load_update_state()) << "a folder in the file's place";

  // An empty `HOME` may give no path or one from elsewhere, but not one inside the temporary home.
  env.set("HOME", "");
  EXPECT_FALSE(update_state_path() &&
               update_state_path()->string().starts_with(home.path().string()));
}

TEST(SaveUpdateState, WholePrettyFileThroughATemporaryOfItsOwn) {
  test::TempDir home;
  const auto path = home / ".ovix" / "cli" / "state.json";
  const core::documents::UpdateState state{1798485252, "2026.11.23", "2026.12.1", "https://x/r", 7};
  // The home starts empty, so this save also has to create the folders.
  save_update_state_at(path, state);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "{\n  \"checked_at\": 1798485252,\n  \"current_version\": \"2026.11.23\",\n"
            "  \"latest_version\": \"2026.12.1\",\n  \"latest_url\": \"https://x/r\",\n  "
            "\"notified_at\": 7\n}");
  const auto back = load_update_state_at(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->notified_at, 7u);
  // A folder in the file's place: the rename fails, the temporary goes, nothing is reported.
  std::filesystem::remove(path);
  // The inner "x" makes the folder non-empty, and a file cannot be renamed over a folder.
  std::filesystem::create_directories(path / "x");
  save_update_state_at(path, state);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    names.push_back(e.path().filename());
  // A temporary left behind would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
  // Without a home in the environment there is no file to save.
  test::ScopedEnv env({{"USERPROFILE", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(update_state_path(), std::nullopt);
  // Has no result to check; it only has to return.
  save_update_state(state);
}

}  // namespace
}  // namespace ovix::cli

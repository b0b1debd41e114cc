/*
 * Runs the move on real files in a temporary folder with a fixed time, so the new names are known
 * in advance. Each test passes a reporter that collects the messages, then checks three things
 * together: where the bytes ended up, what was returned and what was said.
 */
#include "platform/damaged_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// 2026-12-29 23:28:05 UTC.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::from_time_t(1798586885);

TEST(DamagedFile, MovedAsideBesideItselfUnderItsTimeNeverOverAnother) {
  test::TempDir dir;
  const fs::path path = dir.path() / "store.toml";
  std::vector<std::string> said;
  // The text is copied into a string because the view is good only during the call.
  const DamageReporter report = [&](std::string_view text) { said.emplace_back(text); };
  const std::string first = dir.path().string() + "/store.toml.corrupt-20261229T232805Z";
  EXPECT_EQ(damaged_file_name(path, kNow).string(), first);

  // Three damaged files in the same second: each keeps its bytes under a name of its own.
  for (const char* bytes : {"one", "two", "three"}) {
    std::ofstream(path, std::ios::binary) << bytes;
    // The time never changes, so each round meets the names taken before it: "two" finds the plain
    // name in use and gets "-2", "three" fails twice and gets "-3".
    auto moved =
        move_damaged_file_aside(path, "param file", std::string("bad ") + bytes, report, kNow);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(read_bytes(*moved), bytes);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(read_bytes(first), "one");
  EXPECT_EQ(read_bytes(first + "-2"), "two");
  EXPECT_EQ(read_bytes(first + "-3"), "three");
  // Taken names are skipped without a word: the third call tries three names but reports once.
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], "warning: param file " + path.string() +
                         " is damaged (bad one); moved it aside to " + first + "\n");
  EXPECT_EQ(said[2], "warning: param file " + path.string() +
                         " is damaged (bad three); moved it aside to " + first + "-3\n");
}

TEST(DamagedFile, ALinkIsMovedNotFollowedAndAMissingFileSaysNothing) {
  test::TempDir dir;
  const fs::path target = dir.path() / "elsewhere.json";
  std::ofstream(target, std::ios::binary) << "kept";
  const fs::path link = dir.path() / "state.json";
  fs::create_symlink(target, link);
  std::vector<std::string> said;
  const DamageReporter report = [&](std::string_view text) { said.emplace_back(text); };
  auto moved = move_damaged_file_aside(link, "state file", "x", report, kNow);
  ASSERT_TRUE(moved);
  // `is_symlink` looks at the entry itself, so this shows that the link was renamed and not
  // replaced by a copy of its target.
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_EQ(read_bytes(target), "kept");

  auto missing = move_damaged_file_aside(dir.path() / "gone.json", "state file", "x", report, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The one message is from the link; the missing file added none.
  EXPECT_EQ(said.size(), 1u);
}

// The 100 folders have to cover kAsideNameAttempts. If that constant grows, the move finds a free
// name at number 101 and this test fails until its loop grows too.
TEST(DamagedFile, AFileThatCannotBeMovedIsLeftAndSaidSo) {
  test::TempDir dir;
  const fs::path path = dir.path() / "store.toml";
  std::ofstream(path, std::ios::binary) << "bad";
  // Every name it could take is a folder with something in it: no rename can replace one.
  for (unsigned n = 1; n <= 100; ++n)
    fs::create_directories(damaged_file_name(path, kNow, n) / "x");
  std::vector<std::string> said;
  auto moved = move_damaged_file_aside(
      path, "param file", "cut", [&](std::string_view t) { said.emplace_back(t); }, kNow);
  ASSERT_FALSE(moved);
  EXPECT_EQ(read_bytes(path), "bad");
  ASSERT_EQ(said.size(), 1u);
  // Only the two ends are compared, because the system's own error text stands between them.
  EXPECT_TRUE(said[0].starts_with("warning: param file " + path.string() +
                                  " is damaged (cut) and could not be moved aside ("))
      << said[0];
  EXPECT_TRUE(said[0].ends_with("); it is left as it is\n")) << said[0];
}

}  // namespace
}  // namespace ovix::platform

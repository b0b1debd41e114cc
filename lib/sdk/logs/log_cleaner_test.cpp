/*
 * Runs the cleaner on files in a temporary folder and checks both the number it reports and the
 * names left behind. The helpers create and list files dated March 2026, so a day number is enough
 * to name a file. A last test checks the name parser alone, without a directory.
 */
#include "sdk/logs/log_cleaner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "sdk/logs/log_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ovix::sdk {
namespace {

namespace fs = std::filesystem;
using testing::touch;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// Pads the day to two digits, as the parser requires: "sdk_" and day 3 give "sdk_2026-03-03.log".
std::string day_name(const char* prefix, int day, const char* extension = ".log") {
  char text[64];
  std::snprintf(text, sizeof text, "%s2026-03-%02d%s", prefix, day, extension);
  return text;
}

class LogCleaner : public ::testing::Test {
 protected:
  void make_days(const char* prefix, int first, int last, const char* extension = ".log") {
    for (int day = first; day <= last; ++day) touch(dir / day_name(prefix, day, extension));
  }
  std::set<std::string> sdk_days(std::initializer_list<int> days) {
    std::set<std::string> names;
    for (int day : days) names.insert(day_name("sdk_", day));
    return names;
  }
  // Declared before `home`, which is initialised from its path; members are destroyed in reverse
  // order, so the folder also outlasts `home`.
  test::TempDir dir;
  testing::ScopedHome home{dir.path()};
};

TEST_F(LogCleaner, KeepsTheNewestAndTheCurrentFileAmongThem) {
  // Ten days of files; the current file is kept whatever its age and counts among the kept.
  struct Row {
    const char* name;
    std::optional<std::size_t> keep;
    std::string current;
    std::initializer_list<int> kept;
  };
  // In the last row day 1 takes one of three places, leaving two for days 10 and 9. In the default
  // row the current file does not exist, so it takes no place and seven listed files stay.
  const Row rows[] = {
      {"seven, the newest current", 7, day_name("sdk_", 10), {4, 5, 6, 7, 8, 9, 10}},
      {"seven, an old current", 7, day_name("sdk_", 2), {2, 5, 6, 7, 8, 9, 10}},
      {"the default, a current outside the list",
       std::nullopt,
       "sdk_2026-03-11.log",
       {4, 5, 6, 7, 8, 9, 10}},
      {"three, an old current", 3, day_name("sdk_", 1), {1, 9, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an empty folder, since the files kept by the row before would otherwise
    // remain beside the new ones.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
    make_days("sdk_", 1, 10);
    EXPECT_EQ(clean_log_dir(dir.path(), {"sdk_"}, row.keep, dir / row.current),
              10u - row.kept.size());
    EXPECT_EQ(names_in(dir.path()), sdk_days(row.kept));
  }
}

// The current file is protected only while some file is to be kept, so with 0 all three dated
// files go; the file without a dated name stays.
TEST_F(LogCleaner, KeepZeroDeletesEveryMatchingFileIncludingTheCurrentOne) {
  make_days("sdk_", 1, 3);
  touch(dir / "notes.txt");
  EXPECT_EQ(clean_log_dir(dir.path(), {"sdk_"}, 0, dir / day_name("sdk_", 3)), 3u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"notes.txt"});
}

TEST_F(LogCleaner, NeverTouchesNamesThatAreNotDatedFilesOfThePrefix) {
  // Most names break the form by length, case, extension or an extra character. Month 13 and 30
  // February have the right shape, so they are refused only when the date itself is parsed.
  const std::set<std::string> strangers{
      "sdk_2026-13-01.log",   "sdk_26-03-01.log",    "sdk_2026-03-01.txt", "SDK_2026-03-01.log",
      "sdk_2026-03-01.log.1", "xsdk_2026-03-01.log", "sdk_2026-02-30.log", "sdk_2026-3-01.log",
  };
  for (const auto& name : strangers) touch(dir / name);
  EXPECT_EQ(clean_log_dir(dir.path(), {"sdk_"}, 0), 0u);
  EXPECT_EQ(names_in(dir.path()), strangers);
}

TEST_F(LogCleaner, NeverTouchesDirectoriesOrLinksNamedLikeLogs) {
  make_days("sdk_", 1, 2);
  fs::create_directory(dir / day_name("sdk_", 3));
  // The link points at a regular log that the cleaning deletes. It is left dangling, yet still
  // appears in the directory listing, which is why day 4 is expected to remain.
  fs::create_symlink(dir / day_name("sdk_", 1), dir / day_name("sdk_", 4));
  EXPECT_EQ(clean_log_dir(dir.path(), {"sdk_"}, 0), 2u);
  EXPECT_EQ(names_in(dir.path()), sdk_days({3, 4}));
}

TEST_F(LogCleaner, PrefixesAreCleanedApartAndOthersAreLeftAlone) {
  make_days("sdk_", 1, 10);
  make_days("cli_", 1, 9, ".jsonl");
  make_days("device_", 1, 9, ".bin");
  make_days("device_text_", 1, 9, ".bin");
  // Day 20 is not in the folder, so it takes up no place: of nine files the seven newest stay, and
  // days 1 and 2 go.
  EXPECT_EQ(clean_log_dir(dir.path(), {"cli_"}, 7, dir / "cli_2026-03-20.jsonl"), 2u);
  const auto names = names_in(dir.path());
  // Ten files are more than the limit of seven, but this prefix was not passed to the call, so
  // none of them may go.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("sdk_"); }),
            10);
  EXPECT_FALSE(names.contains("cli_2026-03-01.jsonl"));
  EXPECT_FALSE(names.contains("cli_2026-03-02.jsonl"));
  EXPECT_TRUE(names.contains("cli_2026-03-03.jsonl"));
  EXPECT_EQ(names.size(), 10u + 7u + 9u + 9u);

  // "device_" never claims "device_text_" files.
  EXPECT_EQ(clean_log_dir(dir.path(), {"device_"}, 1), 8u);
  // The oldest file of the longer prefix is the one that would go first if the shorter prefix
  // claimed it.
  EXPECT_TRUE(fs::exists(dir / day_name("device_text_", 1, ".bin")));
  EXPECT_TRUE(fs::exists(dir / day_name("device_", 9, ".bin")));
}

TEST_F(LogCleaner, AMissingDirectoryDeletesNothing) {
  EXPECT_EQ(clean_log_dir(dir / "missing", {"sdk_"}, 0), 0u);
}

TEST(ParseDatedLogName, FollowsThePrefixTable) {
  struct Row {
    std::string_view name;
    std::string_view prefix;
    bool matches;
  };
  // The refused rows cover a longer family's name under a shorter prefix, a wrong extension, a
  // prefix absent from the table although the name fits the form, and a prefix of another family.
  const Row rows[] = {
      {"sdk_2026-12-21.log", "sdk_", true},
      {"studio_2026-12-21.log", "studio_", true},
      {"cli_2026-12-21.jsonl", "cli_", true},
      {"device_2026-12-21.bin", "device_", true},
      {"device_text_2026-12-21.bin", "device_text_", true},
      {"device_text_2026-12-21.bin", "device_", false},
      {"cli_2026-12-21.log", "cli_", false},
      {"other_2026-12-21.log", "other_", false},
      {"sdk_2026-12-21.log", "cli_", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_dated_log_name(row.name, row.prefix).has_value(), row.matches)
        << row.name << " " << row.prefix;
  }
  // The rows above check only whether a date is found; this checks that it is the right one.
  EXPECT_EQ(parse_dated_log_name("sdk_2026-12-21.log", "sdk_"), parse_day("2026-12-21"));
}

}  // namespace
}  // namespace ovix::sdk

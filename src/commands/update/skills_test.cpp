/*
 * Checks the skill status from its smallest parts up to the printed line. Table tests cover the
 * front matter reader, version parsing, the author rule and the folder filter, with no files
 * involved. The SkillsStatus fixture then builds real skill folders in a temporary directory and
 * runs skills_status_in over them. The last test feeds hand-made reports to the formatter, so it
 * depends on neither the disk nor the status logic.
 */
#include "commands/update/skills.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/release_files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::update {
namespace {

// The cases fix two rules that are easy to break. The first entry under `metadata:` sets the
// indentation, and lines at another depth are ignored. The first line with the wanted key decides
// even when its value is empty, so a later `version: 2` is not used instead.
TEST(FrontMatterValue, ReadsOnlyTheMetadataBlockAtItsOwnIndentation) {
  struct Case {
    // Printed when a case fails, since the documents themselves are hard to tell apart in the
    // output.
    const char* what;
    std::string doc;
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", "---\nname: x\nmetadata:\n  author: maker\n  version: \"2026.11.23\"\n---\n",
       "version", "2026.11.23"},
      {"crlf and single quotes", "---\r\nmetadata:\r\n  version: '1.2'\r\n---\r\n", "version",
       "1.2"},
      {"top-level key is not metadata", "---\nversion: 1.2\n---\n", "version", std::nullopt},
      {"no front matter", "name: x\nmetadata:\n  version: 1\n", "version", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF---\nmetadata:\n  version: 1\n---\n", "version",
       std::nullopt},
      {"after the block", "---\nmetadata:\n  a: 1\n---\nmetadata:\n  version: 1\n", "version",
       std::nullopt},
      {"empty value stops", "---\nmetadata:\n  version:\n  version: 2\n---\n", "version",
       std::nullopt},
      {"quotes only stop", "---\nmetadata:\n  version: \"\"\n  version: 2\n---\n", "version",
       std::nullopt},
      {"other indentation skipped",
       "---\nmetadata:\n  author: m\n    version: 1\n  version: 2\n---\n", "version", "2"},
      {"deeper first line fixes it", "---\nmetadata:\n    author: m\n  version: 1\n---\n",
       "version", std::nullopt},
      {"comment after metadata", "---\nmetadata: # ours\n  version: 3\n---\n", "version", "3"},
      {"metadata with a value", "---\nmetadata: inline\n  version: 3\n---\n", "version",
       std::nullopt},
      {"left and re-entered", "---\nmetadata:\n    a: 1\nname: x\nmetadata:\n  version: 4\n---\n",
       "version", "4"},
      {"comments and blanks skipped", "---\n# c\n\nmetadata:\n\n  # c\n  version: 5\n---\n",
       "version", "5"},
      {"key prefix is not the key", "---\nmetadata:\n  versions: 1\n  version: 6\n---\n", "version",
       "6"},
      {"tab indentation", "---\nmetadata:\n\tauthor: maker\n---\n", "author", "maker"},
      {"unterminated block", "---\nmetadata:\n  version: 7", "version", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_value(c.doc, c.key), c.expected) << c.what;
}

TEST(DottedVersions, ParseAndCompareByNumbers) {
  EXPECT_EQ(parse_dotted_version("2026.11.23"), (std::vector<std::uint64_t>{2026, 11, 23}));
  // The largest 64-bit value must parse; the list below holds the same number plus one, which must
  // not.
  EXPECT_EQ(parse_dotted_version("18446744073709551615"), (std::vector<std::uint64_t>{UINT64_MAX}));
  // Covers empty pieces at the start, middle and end, a prefix, a suffix, an overflow and an inner
  // space.
  for (const char* bad :
       {"", "1..2", "1.2.", ".1", "v1.2", "1.2-rc", "18446744073709551616", "1 .2"}) {
    EXPECT_EQ(parse_dotted_version(bad), std::nullopt) << bad;
  }
  // Trailing zeros are tried on both sides, as the shorter list may be either argument. The last
  // rows put the unparsable text first on the left, then on the right; both must give false.
  struct Case {
    const char *a, *b;
    bool at_least;
  } cases[] = {
      {"2026.11.23", "2026.11.23", true},   {"2026.11.23.0", "2026.11.23", true},
      {"2026.11.23", "2026.11.23.0", true}, {"2026.11.9", "2026.11.23", false},
      {"2026.12", "2026.11.23", true},      {"v2026.11.23", "2026.11.23", false},
      {"2026.11.23", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_at_least(c.a, c.b), c.at_least) << c.a << " >= " << c.b;
}

// The match is exact: a change of case, an added character at either end or a leading space makes
// the author foreign.
TEST(SkillAuthor, OnlyTheOrganisationItselfIsOurs) {
  const std::string org(skills_author());
  EXPECT_TRUE(skill_author_is_foreign(std::nullopt));
  EXPECT_FALSE(skill_author_is_foreign(org));
  std::string upper = org;
  // The inner cast is required: passing a negative char value to toupper is undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(skill_author_is_foreign(upper));
  EXPECT_TRUE(skill_author_is_foreign(org + "x"));
  EXPECT_TRUE(skill_author_is_foreign("x" + org));
  EXPECT_TRUE(skill_author_is_foreign(" " + org));
}

TEST(TrimQuotesAndDirFilter, EdgesOnly) {
  // Both kinds of quote are stripped from the ends in any mix, while the one between a and b
  // stays.
  EXPECT_EQ(trim_quotes("\"'a'b\"'"), "a'b");
  EXPECT_EQ(trim_quotes("\"'\"'"), "");
  // Each rejected entry fails for one reason: the dev prefix, the type "file", an unrelated name,
  // or "Dir" with a capital letter.
  const std::vector<core::documents::Entry> listing{
      {"ovix-cli-a", "dir"}, {"ovix-cli-dev-x", "dir"}, {"ovix-cli-b", "file"},
      {"other", "dir"},      {"ovix-cli-c", "dir"},     {"ovix-cli-d", "Dir"}};
  std::vector<std::string> kept;
  for (const auto& e : skill_dir_filter(listing)) kept.push_back(e.name);
  // Comparing whole vectors also checks that the listing order is kept.
  EXPECT_EQ(kept, (std::vector<std::string>{"ovix-cli-a", "ovix-cli-c"}));
}

// Each test gets its own temporary home, so skills added in one test are not seen by another.
class SkillsStatus : public ::testing::Test {
 protected:
  test::TempDir home;
  // Declared after `home` because its initialiser uses it, and members are initialised in
  // declaration order. The folder itself is not created here, which lets a test start without one.
  std::filesystem::path dir = home / "skills";
  // The author defaults to ours, so a test names one only when it wants a foreign skill.
  void add(const std::string& name, const std::optional<std::string>& version,
           const std::string& author = std::string(skills_author())) {
    test::install_skill(dir, name, author, version);
  }
  // Lists the folder again at each call, so a test can add skills between two calls and see the
  // change.
  SkillsReport status(std::string_view target = "2026.11.23") {
    return skills_status_in(dir, target);
  }
};

TEST_F(SkillsStatus, MissingFolderOrNoneOfOursIsNotInstalled) {
  // Nothing has been added yet, so this covers the absent folder; the check at the end covers a
  // folder that exists but holds none of ours.
  EXPECT_EQ(status().status, SkillStatus::NotInstalled);
  add("ovix-cli-dev-tools", "2026.11.23");
  add("ovix-cli-x", "2026.11.23", "someone-else");
  add("other-skill", "2026.11.23");
  // Here the right author stands at the top level instead of under `metadata:`, so it must not be
  // found.
  std::filesystem::create_directories(dir / "ovix-cli-nometa");
  std::ofstream(dir / "ovix-cli-nometa" / "SKILL.md")
      << "---\nname: x\nauthor: " << skills_author() << "\n---\n";
  // A fitting name on a plain file: only the folder check rejects it.
  std::ofstream(dir / "ovix-cli-notes") << "a file";
  std::filesystem::create_directories(dir / "ovix-cli-binary");
  // The byte 0xFF never occurs in valid UTF-8, so the file is refused although its author is ours.
  std::ofstream(dir / "ovix-cli-binary" / "SKILL.md", std::ios::binary)
      << "---\nmetadata:\n  author: " << skills_author() << "\n\xff\n---\n";
  // One wrongly accepted entry would be enough to change the status, so a single check covers all
  // six.
  const auto report = status();
  EXPECT_EQ(report.status, SkillStatus::NotInstalled);
  EXPECT_EQ(report.version, std::nullopt);
}

TEST_F(SkillsStatus, TheLowestVersionDecidesByNumber) {
  add("ovix-cli-a", "2026.11.23");
  EXPECT_EQ(status().status, SkillStatus::UpToDate);
  EXPECT_EQ(status().version, "2026.11.23");
  // As text "2026.11.9" sorts after "2026.11.23"; as numbers 9 < 23, so this skill must become the
  // reported version and make the status outdated.
  add("ovix-cli-b", "2026.11.9");
  auto report = status();
  EXPECT_EQ(report.status, SkillStatus::UpdateRequired);
  EXPECT_EQ(report.version, "2026.11.9");
  // The same two skills against the lower target: one equals it and the other is above it, so both
  // pass.
  EXPECT_EQ(status("2026.11.9").status, SkillStatus::UpToDate);
}

TEST_F(SkillsStatus, AMissingOrUnparsableVersionNeedsAnUpdate) {
  add("ovix-cli-a", "2026.11.23");
  add("ovix-cli-b", std::nullopt);
  EXPECT_EQ(status().status, SkillStatus::UpdateRequired);
  // The skill without a version forces the update, yet the version of the other one is still
  // reported.
  EXPECT_EQ(status().version, "2026.11.23");
  // Clears the first two skills so that the unparsable version is the only one that can be
  // reported.
  std::filesystem::remove_all(dir);
  add("ovix-cli-v", "v2026.11.23");
  const auto report = status();
  EXPECT_EQ(report.status, SkillStatus::UpdateRequired);
  // The text is reported as written, with its "v", although it cannot be compared with the target.
  EXPECT_EQ(report.version, "v2026.11.23");
}

// The real folder lies outside `dir`, so the skill can be reached only through the link.
TEST_F(SkillsStatus, ALinkedFolderCountsAndAnUnlistableFolderNeedsAnUpdate) {
  test::install_skill(home / "elsewhere", "ovix-cli-real", std::string(skills_author()),
                      "2026.11.23");
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink(home / "elsewhere" / "ovix-cli-real",
                                            dir / "ovix-cli-linked");
  EXPECT_EQ(status().status, SkillStatus::UpToDate);
  // Removes the link itself, not the folder it points to, and frees the path for the plain file.
  std::filesystem::remove_all(dir);
  // Opening a plain file as a directory fails with an error other than "no such file", so the
  // state counts as unknown, not as not installed.
  std::ofstream(dir) << "not a folder";
  EXPECT_EQ(status().status, SkillStatus::UpdateRequired);
}

TEST(SkillsLine, EachStatusInItsWords) {
  // Standard output is no terminal in a test: the words without styles.
  struct Case {
    // The reports are built by hand, which allows pairs that a folder scan does not yield, such as
    // up to date without a version.
    SkillsReport report;
    std::string line;
  } cases[] = {
      {{SkillStatus::UpToDate, "2026.11.23"}, "Ovix CLI Skills: 2026.11.23 (up to date)"},
      {{SkillStatus::UpToDate, std::nullopt}, "Ovix CLI Skills: up to date"},
      {{SkillStatus::UpdateRequired, "2026.11.9"},
       "Ovix CLI Skills: 2026.11.9 → 2026.12.1 (update required)"},
      {{SkillStatus::UpdateRequired, std::nullopt},
       "Ovix CLI Skills: version unknown → 2026.12.1 (update required)"},
      {{SkillStatus::NotInstalled, std::nullopt},
       "Ovix CLI Skills: not installed → 2026.12.1 (update required)"},
  };
  // The first row calls 2026.11.23 up to date against the target 2026.12.1: the formatter must
  // follow the status it is given and not compare versions itself.
  for (const auto& c : cases) EXPECT_EQ(format_skills_line(c.report, "2026.12.1"), c.line);
}

}  // namespace
}  // namespace ovix::cli::update

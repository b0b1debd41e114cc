/*
 * Tests the stale skills cleanup on real temporary folders, checking records, the exact warning
 * text and what is left on disk. The fixture's tests pass the release list straight to
 * cleanup_stale_skills_in, so they need no network and no clock. Moving across file systems and
 * listing a release are tested apart, the latter against a fake code host.
 */
#include "commands/update/stale_skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "output/stream.hpp"
#include "support/env.hpp"
#include "support/http/fake_code_host.hpp"
#include "support/release_files.hpp"
#include "support/temp_dir.hpp"

namespace ovix::cli::update {
namespace {

namespace fs = std::filesystem;

// Gives each test its own skills folder and a fixed backup path, so the expected warnings can be
// spelled out in full.
class StaleCleanup : public ::testing::Test {
 protected:
  test::TempDir home;
  test::TempDir temp;
  // The paths are built from `home` and `temp`, so those two must stay declared above them.
  fs::path dir = home / "skills";
  fs::path backup = temp / "ovix-stale-skills-2026.11.23-20261228120000";
  std::string warnings;

  // Installs a skill under our own author; a null version stands for a skill that states none.
  void add(const std::string& name, const std::optional<std::string>& version) {
    test::install_skill(dir, name, std::string(skills_author()), version);
  }
  // Runs one cleanup as if the listing had succeeded with `release`, catching standard error in
  // `warnings` for just that call.
  std::vector<StaleSkill> clean(const std::vector<std::string>& release,
                                std::string_view target = "2026.11.23") {
    StreamCapture capture(Stream::Stderr, warnings);
    return cleanup_stale_skills_in(dir, target, release, backup);
  }
};

TEST_F(StaleCleanup, MovesWhatTheReleaseDropsAndKeepsNewerOnes) {
  add("ovix-cli-a", "2026.11.23");
  // Shows that version parts compare as numbers: 9 is below 23 although "9" sorts after "23" as
  // text, so this skill counts as older and is moved.
  add("ovix-cli-c", "2026.11.9");
  add("ovix-cli-d", "2026.12.5");
  add("ovix-cli-e", "2026.11.23");
  // This skill has another author and the next one a "dev" name; neither may appear among the
  // three records, even though version 1.0 is below the target.
  test::install_skill(dir, "ovix-cli-foreign", "someone-else", "1.0");
  add("ovix-cli-dev-tools", "1.0");
  // "ovix-cli-b" is listed but not installed, which has no effect: the cleanup never adds skills.
  const auto records = clean({"ovix-cli-a", "ovix-cli-b"});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, "ovix-cli-c");
  EXPECT_EQ(records[0].action, StaleAction::Moved);
  EXPECT_EQ(records[0].path, (backup / "ovix-cli-c").string());
  EXPECT_EQ(records[1].name, "ovix-cli-d");
  EXPECT_EQ(records[1].action, StaleAction::Kept);
  EXPECT_EQ(records[1].path, std::nullopt);
  EXPECT_EQ(records[2].name, "ovix-cli-e");  // exactly the target but not listed: stale
  EXPECT_EQ(records[2].action, StaleAction::Moved);
  EXPECT_TRUE(fs::exists(backup / "ovix-cli-c" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(dir / "ovix-cli-c"));
  for (const char* stays : {"ovix-cli-a", "ovix-cli-d", "ovix-cli-foreign", "ovix-cli-dev-tools"}) {
    EXPECT_TRUE(fs::exists(dir / stays)) << stays;
  }
  // The announcements come first as a group, then one outcome for each record in name order. The
  // newer "ovix-cli-d" gets no announcement, just its reason for staying.
  EXPECT_EQ(warnings,
            "warning: stale Skills directory \"ovix-cli-c\" is not part of v2026.11.23\n"
            "warning: stale Skills directory \"ovix-cli-e\" is not part of v2026.11.23\n"
            "warning: moved stale Skills directory \"ovix-cli-c\" to " +
                (backup / "ovix-cli-c").string() +
                "\n"
                "warning: kept Skills directory \"ovix-cli-d\" in place: local version 2026.12.5 "
                "is newer than v2026.11.23\n"
                "warning: moved stale Skills directory \"ovix-cli-e\" to " +
                (backup / "ovix-cli-e").string() + "\n");
}

TEST_F(StaleCleanup, AnUnknownVersionStaysUnannouncedAndNoCandidatesMakeNoBackup) {
  add("ovix-cli-x", std::nullopt);
  add("ovix-cli-v", "v1");
  // An empty but successful listing makes both skills candidates. They were added as x, then v,
  // and come back sorted as v, then x.
  const auto records = clean({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].action, StaleAction::Kept);
  EXPECT_EQ(records[1].action, StaleAction::Kept);
  EXPECT_EQ(warnings,
            "warning: kept Skills directory \"ovix-cli-v\" in place: local version v1 cannot be "
            "compared with "
            "v2026.11.23\n"
            "warning: kept Skills directory \"ovix-cli-x\" in place: local version unknown cannot "
            "be compared with "
            "v2026.11.23\n");
  // The backup folder is made for the first movable candidate, and here there was none.
  EXPECT_FALSE(fs::exists(backup));
  warnings.clear();
  // With both names listed there are no candidates at all, so the run is silent.
  EXPECT_TRUE(clean({"ovix-cli-x", "ovix-cli-v"}).empty());
  EXPECT_EQ(warnings, "");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(StaleCleanup, AnUnknownReleaseMovesNothing) {
  add("ovix-cli-c", "2026.11.9");
  StreamCapture capture(Stream::Stderr, warnings);
  // The context wraps "offline", so the expected warning shows "failed to query x" and not the
  // cause beneath it.
  const auto records = cleanup_stale_skills_in(
      dir, "2026.11.23",
      Result<std::vector<std::string>, CommandFailure>(
          fail(CommandFailure(std::string("offline")).context("failed to query x"))),
      backup);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(warnings,
            "warning: failed to list Skills of v2026.11.23, stale Skills directories left in "
            "place: failed to query x\n");
  EXPECT_TRUE(fs::exists(dir / "ovix-cli-c"));
}

TEST_F(StaleCleanup, ABackupThatCannotBeMadeFailsEveryMove) {
  add("ovix-cli-c", "2026.11.9");
  add("ovix-cli-d", "2026.11.1");
  // A plain file as the parent makes create_directories fail, whatever rights the test runs with.
  std::ofstream(temp / "blocker") << "a file";
  backup = temp / "blocker" / "backup";
  const auto records = clean({});
  ASSERT_EQ(records.size(), 2u);
  // The folder is tried once, yet both records must carry its error and both sources must still be
  // in place.
  for (const auto& r : records) {
    EXPECT_EQ(r.action, StaleAction::Failed) << r.name;
    EXPECT_TRUE(r.error && !r.error->empty()) << r.name;
    EXPECT_TRUE(fs::exists(dir / r.name)) << r.name;
  }
}

TEST(MoveDir, AcrossFileSystemsCopiesThenRemovesTheSource) {
  // /dev/shm is a file system of its own on this kind of machine; the rename then fails with
  // EXDEV and the tree is copied.
  struct stat a {
  }, b{};
  test::TempDir here;
  // Without two distinct devices the rename would simply succeed and the copy would go untested,
  // so the test is skipped.
  if (::stat("/dev/shm", &a) != 0 || ::stat(here.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test processes running at the same time apart.
  const fs::path source = fs::path("/dev/shm") / ("ovix-move-dir-" + std::to_string(::getpid()));
  fs::remove_all(source);
  fs::create_directories(source / "nested");
  // The temporary streams close at the end of their statements, so the contents are on disk before
  // the move.
  std::ofstream(source / "SKILL.md") << "top";
  std::ofstream(source / "nested" / "file") << "deep";
  // The relative target must arrive unchanged: the link is to be recreated, not replaced by a copy
  // of "top".
  fs::create_symlink("SKILL.md", source / "link");
  const fs::path destination = here / "moved";
  const auto moved = move_dir(source, destination);
  EXPECT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(source));
  std::ifstream deep(destination / "nested" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(deep), {}), "deep");
  EXPECT_TRUE(fs::is_symlink(destination / "link"));
  EXPECT_EQ(fs::read_symlink(destination / "link"), "SKILL.md");
  // Clears the shared folder when the move failed and left the source behind.
  fs::remove_all(source);
}

TEST(ListReleaseSkills, SkillFoldersOfTheTagOnly) {
  test::FakeCodeHost host;
  test::ScopedEnv env({{"OVIX_RELEASES_API_URL", host.api_base()},
                       {"OVIX_CLI_UPDATE_REPO", host.repo},
                       {"GH_TOKEN", std::nullopt},
                       {"GITHUB_TOKEN", std::nullopt}});
  // The first list holds folders, the second a plain file. Of these five entries, just
  // "ovix-cli-b" and "ovix-cli-a" should remain, in the order of the answer and not sorted.
  host.skills_by_ref["v2026.11.23"] = test::listing_json(
      {"ovix-cli-b", "ovix-cli-dev-x", "other", "ovix-cli-a"}, {"ovix-cli-file"});
  auto names = list_release_skills("2026.11.23");
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"ovix-cli-b", "ovix-cli-a"}));
  EXPECT_EQ(host.requests().back().path, "/api/repos/" + host.repo + "/contents/skills");
  // The host has nothing for this tag. The error comes from the parsing step, which shows that the
  // request itself went through and its body was not a listing.
  auto missing = list_release_skills("2026.1.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(link_text(missing.error().chain.front()), "failed to parse GitHub contents response");
}

}  // namespace
}  // namespace ovix::cli::update

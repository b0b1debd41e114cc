#include "platform/temp_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ovix::platform {
namespace {

namespace fs = std::filesystem;

/// The id of a process that has ended (and been reaped).
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

/// Names of the form "left." + pid.
std::optional<pid_t> test_writer(std::string_view name) {
  if (!name.starts_with("left.")) return std::nullopt;
  return pid_from_text(name.substr(5));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PidFromText, TakesOnlyAWholePositiveDecimal) {
  EXPECT_EQ(pid_from_text("4242"), 4242);
  for (const char* bad : {"", "0", "042", "-1", "+1", "12a", "a12", "99999999999999999999"}) {
    EXPECT_EQ(pid_from_text(bad), std::nullopt) << bad;
  }
}

// A sweep removes the files and folder trees of writers that are gone, and nothing of a
// living writer, of this process or of another name; a link inside a removed tree is removed,
// never followed.
TEST(RemoveDeadWritersEntries, RemovesWhatGoneWritersLeftAndNothingElse) {
  test::TempDir temp;
  test::TempDir outside;
  const fs::path dir = temp.path();
  const std::string file_writer = std::to_string(gone_pid());
  const std::string tree_writer = std::to_string(gone_pid());
  const std::string link_writer = std::to_string(gone_pid());
  const pid_t live_child = ::fork();
  ASSERT_GE(live_child, 0);
  if (live_child == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live = std::to_string(live_child);
  const std::string self = std::to_string(::getpid());

  std::ofstream(outside / "keep") << "precious";
  std::ofstream(dir / ("left." + file_writer)) << "file";
  const fs::path tree = dir / ("left." + tree_writer);
  fs::create_directories(tree / "deep" / "er");
  std::ofstream(tree / "deep" / "er" / "data") << "x";
  fs::create_symlink(outside.path(), tree / "deep" / "link");
  fs::create_symlink(outside / "keep", dir / ("left." + link_writer));
  std::ofstream(dir / ("left." + live)) << "in use";
  std::ofstream(dir / ("left." + self)) << "mine";
  std::ofstream(dir / ("other." + file_writer)) << "not ours";
  std::ofstream(dir / "aged") << "old";

  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  remove_dead_writers_entries(
      fd, test_writer, [](int, const char* name) { return std::string_view(name) == "aged"; });
  ::close(fd);
  ::kill(live_child, SIGKILL);
  ::waitpid(live_child, nullptr, 0);

  std::vector<std::string> expected = {"left." + live, "left." + self, "other." + file_writer};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"keep"});
  std::ifstream in(outside / "keep");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "precious");
}

TEST(SweptTempFile, CarriesItsWriterAndSweepsOnlyTheSameKindOfGoneWriters) {
  test::TempDir temp;
  const fs::path dir = temp.path();
  const std::string gone = std::to_string(gone_pid());
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> left = {
      ".dl-abc123." + gone + ".zip",  // a killed writer's: swept
      ".dl-abc123." + self + ".zip",  // one in use (this process): kept
      ".dl-abc12." + gone + ".zip",   // not six random characters
      ".dl-abc-23." + gone + ".zip",
      ".dl-abc123." + gone + ".sh",  // another kind
      ".dl-abc123.0" + gone + ".zip", "dl-abc123." + gone + ".zip",
  };
  for (const std::string& name : left) std::ofstream(dir / name) << "x";

  auto made = create_swept_temp_file(dir, ".dl-", ".zip");
  ASSERT_TRUE(made) << made.error().message();
  const std::string name = made->path.filename().string();
  EXPECT_EQ(swept_temp_file_writer(name, ".dl-", ".zip"), ::getpid()) << name;
  EXPECT_EQ(made->path.parent_path(), dir);

  std::vector<std::string> expected(left.begin() + 1, left.end());
  expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);

  struct Case {
    std::string name;
    std::optional<pid_t> writer;
  } cases[] = {
      {".dl-aB3xY9.42.zip", 42},          {".dl-aB3xY9.42", std::nullopt},
      {".dl-aB3xY9..zip", std::nullopt},  {".dl-aB3xY9.4a.zip", std::nullopt},
      {".dl-aB3xY942.zip", std::nullopt}, {".dl-.42.zip", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(swept_temp_file_writer(c.name, ".dl-", ".zip"), c.writer) << c.name;
  EXPECT_EQ(swept_temp_file_writer(".bin-aB3xY9.42", ".bin-", ""), 42);
}

}  // namespace
}  // namespace ovix::platform

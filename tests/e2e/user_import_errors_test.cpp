// What `ovix user create`, `rename` and `import` say when something outside them gets in the
// way: a name that another command registers in between, a full temporary folder, a read-only
// users folder, another import that holds the import lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/dir_watch.hpp"
#include "support/files.hpp"
#include "support/ovix_run.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/user_bundle.hpp"
#include "support/user_namespace.hpp"

namespace ovix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// An exclusive flock that this test holds on `path` (created when missing, never removed).
class HeldLock {
 public:
  explicit HeldLock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) release();
  }
  ~HeldLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class UserImportErrors : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(const TempDir& home,
                                                        const fs::path& tmp) const {
    return ovix_env(home, {{"NO_COLOR", "1"}, {"TMPDIR", tmp.string()}});
  }
  RunResult run(const std::vector<std::string>& args) {
    return run_program(bin_dir() / "ovix", args, {.env = env(home_, tmp_.path())});
  }
  /// `args` of ovix run in a mount namespace of its own after `setup` (a shell command that
  /// gets the folder `dir` as $0): what it mounts there is seen by that run only. For a user who
  /// is not root, both run as root of a user namespace of their own.
  RunResult run_in_mounts(const std::string& setup, const fs::path& dir,
                          const std::vector<std::string>& args, const fs::path& tmp) {
    std::vector<std::string> argv = unshare_as_root({"-m"});
    argv.insert(argv.end(), {"--", "/bin/sh", "-c", setup + " && exec \"$@\"", dir.string(),
                             (bin_dir() / "ovix").string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program("/usr/bin/unshare", argv, {.env = env(home_, tmp)});
  }
  fs::path users() const { return home_ / ".ovix/sdk/users"; }

  /// A bundle of a user "alice" whose two hand models hold `model_bytes` bytes each of text
  /// that does not deflate much, exported from a HOME of its own.
  fs::path exported_bundle(std::size_t model_bytes = 32) {
    TempDir source;
    std::string noise;
    std::uint32_t x = 2463534242u;
    while (noise.size() < model_bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      noise.push_back(static_cast<char>('!' + x % 90));
    }
    const auto model = [&](const std::string& side) {
      return "<robot name=\"" + side + "\"><!--" + noise + "--></robot>";
    };
    return export_alice_bundle(env(source, tmp_.path()), source.path(), out_.path(), model("left"),
                               model("right"));
  }

  TempDir home_;
  TempDir tmp_;
  TempDir out_;
};

// The name is free when the command looks at it and taken by another command (here written
// into the registry while the command waits for the registry's lock) when it registers it: the
// command answers as when the other one came first.
TEST_F(UserImportErrors, ANameTakenInBetweenIsAnsweredAsTaken) {
  const fs::path bundle = exported_bundle();
  ASSERT_EQ(run({"user", "create", "first"}).exit_code, 0);
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string name;  ///< the name the command registers
    std::string err;
  } cases[] = {
      {"create", {"user", "create", "X"}, "X", "error: user 'X' already exists, not overwriting\n"},
      {"rename", {"user", "rename", "first", "Y"}, "Y", "error: user 'Y' already exists\n"},
      {"import",
       {"user", "import", bundle.string(), "--as", "Z"},
       "Z",
       "error: user 'Z' already exists\nhint: ovix user import --as imported_1 -- '" +
           bundle.string() + "'\n"},
  };
  for (const auto& c : cases) {
    auto lock = std::make_unique<HeldLock>(users() / "registry.lock");
    ASSERT_TRUE(lock->held());
    DirWatch watch(users(), IN_OPEN);
    ASSERT_TRUE(watch.ok());
    RunOptions options{.env = env(home_, tmp_.path())};
    options.stderr_file = out_ / "racing.err";
    Child racing(bin_dir() / "ovix", c.args, options);
    const bool waiting =
        watch.wait_for([](const std::string& name) { return name == "registry.lock"; }, 10s);
    EXPECT_TRUE(waiting) << c.label;
    // Registered meanwhile by another command.
    const std::string id = std::string("u_other_") + c.label;
    fs::create_directories(users() / id);
    std::ofstream(users() / "registry.toml", std::ios::app)
        << "\n[[users]]\nuser_id = \"" << id << "\"\ndisplay_name = \"" << c.name
        << "\"\nis_default = false\ncreated_at = \"2026-01-01T00:00:00+00:00\"\n"
        << "updated_at = \"2026-01-01T00:00:00+00:00\"\n";
    lock.reset();
    EXPECT_EQ(racing.wait(), 2) << c.label;
    EXPECT_EQ(read_file(out_ / "racing.err"), c.err) << c.label;
    // Nothing of the loser is left: the winner's folder and entry only.
    for (const std::string& entry : file_names(users())) {
      EXPECT_FALSE(entry.starts_with(".staged-")) << c.label << ": " << entry;
    }
    const std::string registry = read_file(users() / "registry.toml");
    EXPECT_NE(registry.find("user_id = \"" + id + "\""), std::string::npos) << c.label;
    EXPECT_NE(registry.find("display_name = \"first\""), std::string::npos) << c.label;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.label;
  }
}

// A temporary folder too small for the bundle's working copy, or for its unpacked files: the
// failure is the storage's, names the folder that is full, and is taken neither for a damaged
// bundle nor for a fault of the program (no "Internal error", no reinstall footer).
TEST_F(UserImportErrors, AFullTemporaryFolderIsAStorageFailure) {
  if (const std::string why = unshare_as_root_refused({"-m"}); !why.empty()) GTEST_SKIP() << why;
  const fs::path bundle = exported_bundle(300 * 1024);
  const auto bytes = fs::file_size(bundle);
  const struct {
    const char* label;
    std::uintmax_t size;
    std::string written;  ///< what the run was writing, below the full folder
  } cases[] = {
      {"working copy", bytes / 2, "/.tmp"},
      {"unpacked files", bytes * 3 / 2, "/ovix-user-data-"},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (json ? ", --json" : ", human"));
      TempDir small;
      std::vector<std::string> args{"user", "import", bundle.string(), "--as", "big"};
      if (json) args.insert(args.begin(), "--json");
      const RunResult r =
          run_in_mounts("mount -t tmpfs -o size=" + std::to_string(c.size) + " none \"$0\"",
                        small.path(), args, small.path());
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      const std::string named = "Storage error: " + small.path().string() +
                                " has no space left: failed to write " + small.path().string() +
                                c.written;
      if (json) {
        EXPECT_NE(r.out.find("\"reason\": \"sdk_error\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"message\": \"" + named), std::string::npos) << r.out;
      } else {
        // One line, the error's own: nothing follows it.
        EXPECT_TRUE(r.err.starts_with("error: " + named)) << r.err;
        EXPECT_TRUE(r.err.ends_with(": No space left on device\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      }
      EXPECT_EQ(run({"user", "list"}).out.find("big"), std::string::npos);
    }
  }
}

// A full HOME: the users folder too small for the bundle's hand model. As for a full temporary
// folder, the failure is the storage's, names the full folder, and is no fault of the program.
TEST_F(UserImportErrors, AFullUsersFolderIsAStorageFailure) {
  if (const std::string why = unshare_as_root_refused({"-m"}); !why.empty()) GTEST_SKIP() << why;
  const fs::path bundle = exported_bundle(300 * 1024);
  ASSERT_EQ(run({"user", "create", "first"}).exit_code, 0);  // the folder to mount over
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "human");
    std::vector<std::string> args{"user", "import", bundle.string(), "--as", "big"};
    if (json) args.insert(args.begin(), "--json");
    // Room for the registry and the user's folders, not for a hand model.
    const RunResult r =
        run_in_mounts("mount -t tmpfs -o size=128k none \"$0\"", users(), args, tmp_.path());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::regex named("Storage error: (" + users().string() +
                           "/[^ ]+) has no space left: failed to write \\1/[^ ]+: No space left "
                           "on device");
    if (json) {
      EXPECT_NE(r.out.find("\"reason\": \"sdk_error\""), std::string::npos) << r.out;
      EXPECT_TRUE(std::regex_search(r.out, named)) << r.out;
    } else {
      // One line, the error's own: nothing follows it.
      EXPECT_TRUE(r.err.starts_with("error: Storage error: ")) << r.err;
      EXPECT_TRUE(std::regex_search(r.err, named)) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(run({"user", "list"}).out.find("big"), std::string::npos);
  }
}

// A users folder that cannot be written: the failure names the folder the import tried to
// make there, its staged one.
TEST_F(UserImportErrors, AReadOnlyUsersFolderNamesTheFolderItTriedToMake) {
  if (const std::string why = unshare_as_root_refused({"-m"}); !why.empty()) GTEST_SKIP() << why;
  const fs::path bundle = exported_bundle();
  ASSERT_EQ(run({"user", "create", "first"}).exit_code, 0);
  const RunResult r =
      run_in_mounts("mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"", users(),
                    {"user", "import", bundle.string(), "--as", "ro"}, tmp_.path());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::regex named("error: Internal error: failed to create SDK user directory " +
                         users().string() +
                         "/\\.staged-[0-9]+-u_[0-9a-f-]+: Read-only file system\n");
  EXPECT_TRUE(std::regex_match(r.err, named)) << r.err;
}

// A second import while another holds the import lock says once that it waits, in every output
// mode on standard error; it goes on once the lock is free, and a Ctrl+C ends its wait.
TEST_F(UserImportErrors, ASecondImportSaysThatItWaits) {
  const fs::path bundle = exported_bundle();
  const std::string said =
      "warning: another `ovix user import` is registering its user; waiting for it\n";
  const struct {
    const char* label;
    std::vector<std::string> mode;
    bool stop;
  } cases[] = {{"human", {}, false}, {"json", {"--json"}, false}, {"ctrl+c", {}, true}};
  int n = 0;
  for (const auto& c : cases) {
    auto held = std::make_unique<HeldLock>(home_ / ".ovix/sdk/.cli-user-import.lock");
    ASSERT_TRUE(held->held());
    std::vector<std::string> args = c.mode;
    const std::string name = "w" + std::to_string(++n);
    args.insert(args.end(), {"user", "import", bundle.string(), "--as", name});
    RunOptions options{.env = env(home_, tmp_.path())};
    options.stderr_file = out_ / "second.err";
    Child second(bin_dir() / "ovix", args, options);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(out_ / "second.err").empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);  // long enough for a repeated line to show
    EXPECT_EQ(read_file(out_ / "second.err"), said) << c.label;
    const auto released = std::chrono::steady_clock::now();
    if (c.stop) {
      second.kill(SIGINT);
    } else {
      held.reset();
    }
    std::string out;
    while (auto line = second.read_line(10s)) out += *line + "\n";
    // A run that is still waiting after that is ended here, so that the test fails, not hangs.
    if (std::chrono::steady_clock::now() - released > 8s) second.kill(SIGKILL);
    const int code = second.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - released, 5s) << c.label;
    // A stopped run ends by the signal itself, as every command does.
    EXPECT_EQ(code, c.stop ? -1 : 0) << c.label << "\n" << out << read_file(out_ / "second.err");
    EXPECT_EQ(second.term_signal(), c.stop ? SIGINT : 0) << c.label;
    if (!c.stop) {
      EXPECT_NE(out.find(name), std::string::npos) << c.label << "\n" << out;
    }
    EXPECT_EQ(run({"user", "list"}).out.find(name) != std::string::npos, !c.stop) << c.label;
  }
}

}  // namespace
}  // namespace ovix::test

#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovix::test {

/// The name of a stop signal, for test names: "SIGINT", "SIGTERM" or "SIGHUP".
inline std::string signal_name(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

/// The test runner's setting that gives the programs a test starts their TSAN_OPTIONS.
inline constexpr const char* kChildTsanOptionsSetting = "OVIX_TEST_CHILD_TSAN_OPTIONS";

/// The environment block of a child that execve() takes: exactly the entries of `env` (those
/// holding std::nullopt left out), nothing inherited from this process, so that the caller's
/// variables cannot change a test; only the test runner's `kChildTsanOptionsSetting` becomes
/// the child's TSAN_OPTIONS when `env` has none. Build it before fork(): the child then need not
/// allocate.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::map<std::string, std::optional<std::string>>& env);
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  /// "NAME=value" entries, ended by a null pointer.
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

/// Where `run_program` sends a program's standard output or standard error.
enum class Stream {
  Read,        ///< a pipe read into the result (`RunResult::out`, `RunResult::err`)
  File,        ///< a file (created or truncated): `RunOptions::stdout_file` or `stderr_file`
  ReaderGone,  ///< a pipe whose reading end is closed before the program starts (EPIPE)
  Full,        ///< /dev/full (ENOSPC)
  Closed,      ///< no descriptor at all (EBADF)
  AsStdout,    ///< standard error only: the descriptor of standard output (`2>&1`)
};

/// How to start a program under test.
struct RunOptions {
  /// The program's whole environment: it starts from an empty one, never from this process's,
  /// so that the caller's variables cannot change a test. Entries holding std::nullopt are
  /// left out.
  std::map<std::string, std::optional<std::string>> env;
  /// Written to the program's standard input, which is then closed.
  std::string stdin_text;
  /// The program is killed (SIGKILL) when it runs longer; `timed_out` tells.
  std::chrono::milliseconds timeout{30'000};
  /// Working folder; the current one when empty.
  std::filesystem::path cwd;
  /// Of a `Child`: the file that receives its standard error (created or truncated); the
  /// test's own standard error when empty. Of `run_program`: the file of `stderr_to` File.
  std::filesystem::path stderr_file;
  /// Of `run_program`: where standard output and standard error go. Of a `Child`: where its
  /// standard output goes (read line by line when `Read`; `AsStdout` does not apply).
  Stream stdout_to = Stream::Read;
  Stream stderr_to = Stream::Read;
  /// Of `run_program` and a `Child`: the file of `stdout_to` File.
  std::filesystem::path stdout_file;
  /// Signals the program starts with ignored (SIGHUP, as `nohup` starts it); the other stop
  /// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) start at their default action, whatever this
  /// process's own.
  std::vector<int> ignored_signals;
};

/// How a program ended and what it wrote.
struct RunResult {
  int exit_code = -1;   ///< exit status, or -1 when it ended by a signal
  int term_signal = 0;  ///< the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

/// Runs `program` with `args` (no shell) and waits for it to end (killed at `timeout`).
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

/// A program started in the background, with its standard output readable line by line.
/// The destructor sends SIGTERM, waits up to two seconds, then sends SIGKILL.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const RunOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Next line of standard output (without the newline), or std::nullopt at its end or when no
  /// full line arrives within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// Closes the reading end of the child's standard output: its next write fails (EPIPE).
  void close_output();
  /// Sends `signal` to the child.
  void kill(int signal);
  /// Waits up to `limit` until every thread of the child is stopped (after a SIGSTOP, which
  /// takes effect some time after `kill` returns): true once they are.
  bool wait_stopped(std::chrono::milliseconds limit) const;
  /// Waits for the child to end and returns its exit status (-1 when a signal ended it).
  int wait();
  /// Waits up to `limit` for the child to end: true once it has (`wait` then returns at once);
  /// false when it still runs.
  bool ended_within(std::chrono::milliseconds limit);
  /// Once `wait` has returned: the signal that ended the child, 0 when it exited.
  int term_signal() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
};

/// The setting of the test runner that names another folder of built programs for `bin_dir`
/// (one whose `ovix` and `ovix-test-hooks` were built under the thread sanitizer, say). The
/// programs under test never see it: their environment is the test's own.
inline constexpr const char* kBinDirSetting = "OVIX_TEST_BIN_DIR";

/// Folder of the built programs: the one `kBinDirSetting` names when set, else build/bin of the
/// test's own build.
std::filesystem::path bin_dir();

}  // namespace ovix::test

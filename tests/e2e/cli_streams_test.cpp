// The program with closed or full output streams, hostile log places and hostile arguments: it
// always ends with its own exit code, never by a signal, never hangs, and writes its logs only
// where they belong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sim/launch.hpp"
#include "support/temp_dir.hpp"

namespace ovix::test {
namespace {

namespace fs = std::filesystem;

/// What a child's standard output or standard error is. `GonePipe`: a pipe whose reader is
/// closed before the child starts, so that every write of the child fails with EPIPE.
enum class Sink { Pipe, GonePipe, Closed, Full, Terminal };

// A run killed at the deadline has `timed_out` set and keeps exit code -1, and its signal is
// normally SIGKILL. Tests therefore look at `timed_out` first, to tell a hang from a crash.
struct Outcome {
  int exit_code = -1;  // -1: ended by a signal or killed at the deadline
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

/// Runs the built program from an empty environment plus `env`, with each stream as asked.
/// A `Terminal` sink is `columns` wide (the terminal's default size when 0).
Outcome spawn(const std::vector<std::string>& args, Sink out, Sink err,
              const std::map<std::string, std::string>& env, unsigned short columns = 0) {
  // The two sides of one stream. The parent closes the child's side right after the fork and its
  // own side when the data ends or the deadline passes.
  struct Ends {
    int parent = -1;  // read end, -1 when nothing is read
    int child = -1;   // the child's descriptor, -1 for a closed stream
  };
  // Every descriptor is made close-on-exec, so the program inherits none of them by accident. The
  // copies that dup2 makes in the child do not carry the flag and are what the program sees as its
  // streams. A Closed sink falls through all branches and keeps both ends at -1.
  auto make = [columns](Sink sink) {
    Ends e;
    if (sink == Sink::Pipe || sink == Sink::GonePipe) {
      int fds[2];
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      e = {fds[0], fds[1]};
      if (sink == Sink::GonePipe) {
        ::close(e.parent);
        e.parent = -1;
      }
    } else if (sink == Sink::Full) {
      // /dev/full opens normally and fails each write with ENOSPC, as a full disk does. The parent
      // has nothing to read from it.
      e.child = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (sink == Sink::Terminal) {
      // The size is 24 rows by `columns`, and it is handed over only if a width was asked for.
      winsize size{24, columns, 0, 0};
      // openpty takes no close-on-exec flag, so it is set on both ends afterwards. The parent
      // reads the master side, and the child writes to the slave side as its terminal.
      EXPECT_EQ(::openpty(&e.parent, &e.child, nullptr, nullptr, columns > 0 ? &size : nullptr), 0);
      ::fcntl(e.parent, F_SETFD, FD_CLOEXEC);
      ::fcntl(e.child, F_SETFD, FD_CLOEXEC);
    }
    return e;
  };
  Ends o = make(out);
  Ends e = make(err);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  const ChildEnvironment environment({env.begin(), env.end()});
  // The argument text is put together before the fork, which leaves the child little more to do
  // than system calls until it executes the program.
  std::vector<std::string> argv_text{(bin_dir() / "ovix").string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `argv_text`, so that vector must not change from here
  // until execve.
  for (auto& t : argv_text) argv.push_back(t.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // Only the child runs this block. If execve fails, _exit ends the copy with 127 without running
  // the exit handlers or flushing the buffers it shares in content with the test process.
  if (pid == 0) {
    ::dup2(null_in, STDIN_FILENO);
    // Without a child end the descriptor is closed, and it stays closed across execve, so the
    // program starts with no such stream at all.
    if (o.child >= 0)
      ::dup2(o.child, STDOUT_FILENO);
    else
      ::close(STDOUT_FILENO);
    if (e.child >= 0)
      ::dup2(e.child, STDERR_FILENO);
    else
      ::close(STDERR_FILENO);
    ::execve(argv[0], argv.data(), environment.envp());
    ::_exit(127);
  }
  // The parent must give up its copies of the write ends. A pipe reports its end only when the
  // last writer has closed it, so with a copy left open the loop below would run until the
  // deadline.
  for (int fd : {o.child, e.child, null_in}) {
    if (fd >= 0) ::close(fd);
  }

  Outcome result;
  // One deadline of 20 seconds covers both the reading and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string* sinks[2] = {&result.out, &result.err};
  int fds[2] = {o.parent, e.parent};
  // Both streams are drained in the same loop. Reading one to its end first could block a child
  // that has filled the pipe of the other.
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    // poll skips entries with a negative descriptor and sets their revents to 0, so a finished
    // stream can keep its place in the array.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The wait is cut into steps of 100 ms so that a silent child cannot keep the loop from seeing
    // the deadline.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not only POLLIN: a hang-up without data must reach the branch
      // that closes the stream.
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // end of data (EIO: the terminal's far side closed)
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  // Something is left open here only if the deadline ended the loop.
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  // The streams can end before the process does, so the exit is polled every 10 ms and not simply
  // awaited. A child that lingers after closing its output is still killed at the deadline.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(10'000);
  }
  // The check of `timed_out` keeps -1 even if the child managed to exit by itself just before the
  // kill.
  if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// The operation log's file name for the current day, for example "cli_2026-11-23.jsonl". With its
// 20 characters and the terminating null it fits the buffer of 32.
std::string todays_log_name() {
  // The children run with TZ=UTC, so the local date is the UTC date.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "cli_%Y-%m-%d.jsonl", &tm);
  return buf;
}

// Gives each test a fresh temporary home and the environment for its runs. GoogleTest builds a new
// fixture object for every test, so logs of one test are not seen by another.
class CliStreams : public ::testing::Test {
 protected:
  // The whole environment of a run, since spawn adds nothing from the test process. It is returned
  // by value: tests erase or change entries in their own copy, such as NO_COLOR for a coloured run
  // or OVIX_LOG to let the SDK write its log.
  std::map<std::string, std::string> env(const fs::path& logs) const {
    return {{"HOME", home_.path().string()},
            {"OVIX_CLI_LOGS_DIR", logs.string()},
            {"OVIX_TELEMETRY_NO_UPLOAD", "1"},
            {"OVIX_NO_UPDATE_CHECK", "1"},
            {"OVIX_LOG", "off"},
            {"TZ", "UTC"},
            {"NO_COLOR", "1"}};
  }
  // Only names the directory. Tests that need something in it beforehand create it themselves.
  fs::path logs() const { return home_ / "logs"; }

  TempDir home_;
};

// A broken stream must not replace the code of a run that already fails, and must not crash it. A
// run that would have succeeded, such as the help or the completions, ends with 1 instead and
// names the reason on standard error.
TEST_F(CliStreams, ClosedAndFullStreamsKeepTheExitCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Sink out, err;
    int code;
    // An empty string is a real expectation: standard error must then hold nothing.
    const char* err_text;  // nullptr: not checked (the stream is closed)
    bool logged;           // the run writes operation-log lines
  };
  const Case cases[] = {
      {"error with stderr closed",
       {"update", "--check"},
       Sink::Pipe,
       Sink::Closed,
       1,
       nullptr,
       true},
      {"usage error with stderr closed", {"--bogus"}, Sink::Pipe, Sink::Closed, 2, nullptr, false},
      {"JSON error with stdout closed",
       {"--json", "update", "--check"},
       Sink::Closed,
       Sink::Pipe,
       1,
       "",
       true},
      {"JSON error into a full disk",
       {"--json", "update", "--check"},
       Sink::Full,
       Sink::Pipe,
       1,
       "",
       true},
      {"completions into a full disk",
       {"completions", "bash"},
       Sink::Full,
       Sink::Pipe,
       1,
       "error: failed to write to standard output: No space left on device\n",
       false},
      {"help with stdout closed",
       {"--help"},
       Sink::Closed,
       Sink::Pipe,
       1,
       "error: failed to write to standard output: Bad file descriptor\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the records of the case before, so that the log read below belongs to this run alone.
    // A directory that does not exist yet is no error for remove_all.
    fs::remove_all(logs());
    const Outcome r = spawn(c.args, c.out, c.err, env(logs()));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.code);
    if (c.err_text != nullptr) {
      EXPECT_EQ(r.err, c.err_text);
    }
    const std::string log = read_file(logs() / todays_log_name());
    if (c.logged) {
      EXPECT_NE(log.find("\"phase\":\"finished\""), std::string::npos) << log;
      EXPECT_NE(log.find("\"exit_code\":" + std::to_string(c.code)), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Sets two kinds of failed writes apart: a reader that left early, as with `| head`, is no failure
// (exit code 0, nothing on standard error), while a closed or full standard output gives 1 and a
// message.
TEST_F(CliStreams, AReaderThatWentAwayEndsOneShotCommandsQuietly) {
  SimDevice sim = start_sim("hand2", {"--sn", "ZH2K000000000007"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  struct Case {
    std::vector<std::string> args;
    bool logged;  // the run writes operation-log lines
  };
  const std::vector<Case> cases = {
      {{"--version"}, false},
      {{"--help"}, false},
      {{"completions", "bash"}, false},
      {{"get", "handedness", "--address", sim.address}, true},
      {{"--json", "get", "handedness", "--address", sim.address}, true},
      {{"resources", "--address", sim.address}, true},
  };
  for (const Case& c : cases) {
    // The modulo keeps the index valid for a row of one word: 1 % 1 is 0, so its name repeats that
    // word, while for longer rows 1 % n is 1 and names the second.
    const std::string name = c.args.front() + " " + c.args[1 % c.args.size()];
    SCOPED_TRACE(name);
    fs::remove_all(logs());
    const Outcome gone = spawn(c.args, Sink::GonePipe, Sink::Pipe, env(logs()));
    ASSERT_FALSE(gone.timed_out);
    EXPECT_EQ(gone.signal, 0);
    EXPECT_EQ(gone.exit_code, 0);
    EXPECT_EQ(gone.err, "");
    if (c.logged) {
      const std::string log = read_file(logs() / todays_log_name());
      EXPECT_NE(log.find("\"exit_code\":0"), std::string::npos) << log;
    }
    // A standard output that is closed, or a full disk, is still the run's failure.
    for (const auto& [sink, reason] : {std::pair{Sink::Closed, "Bad file descriptor"},
                                       std::pair{Sink::Full, "No space left on device"}}) {
      const Outcome failed = spawn(c.args, sink, Sink::Pipe, env(logs()));
      EXPECT_EQ(failed.exit_code, 1) << reason;
      EXPECT_EQ(failed.err,
                std::string("error: failed to write to standard output: ") + reason + "\n");
    }
  }
}

// Puts something other than a regular file where today's log belongs. The program must refuse it
// with a warning and still end with the command's own code, 1.
TEST_F(CliStreams, TheOperationLogRefusesAFifoAndALinkAtItsName) {
  fs::create_directories(logs());
  const fs::path name = logs() / todays_log_name();
  ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
  // Opening a FIFO for writing normally blocks until a reader comes, and none does here. An
  // ordinary open would therefore hang until spawn's deadline, which the next check reports.
  const Outcome fifo = spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, env(logs()));
  ASSERT_FALSE(fifo.timed_out) << "hung on the FIFO";
  EXPECT_EQ(fifo.exit_code, 1);
  EXPECT_NE(fifo.err.find("warning: failed to write operation log: failed to open " +
                          name.string() + ": not a regular file\n"),
            std::string::npos)
      << fifo.err;

  fs::remove(name);
  const fs::path target = home_ / "elsewhere.txt";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the program runs.
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, name);
  const Outcome link = spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, env(logs()));
  EXPECT_EQ(link.exit_code, 1);
  EXPECT_EQ(read_file(target), "keep\n") << "written through the link";
  EXPECT_NE(link.err.find("warning: failed to write operation log: failed to open " +
                          name.string() + ": not a regular file\n"),
            std::string::npos)
      << link.err;
}

// Nine old logs and the one this run starts make ten. Seven stay: today's and the six newest old
// ones, 04 to 09, while 01 to 03 are removed. The file notes.txt is neither counted nor deleted.
TEST_F(CliStreams, ANewDaysFileLeavesSevenOperationLogs) {
  fs::create_directories(logs());
  for (int day = 1; day <= 9; ++day) {
    std::ofstream(logs() / ("cli_2020-01-0" + std::to_string(day) + ".jsonl")) << "{}\n";
  }
  std::ofstream(logs() / "notes.txt") << "mine\n";
  const Outcome r = spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, env(logs()));
  EXPECT_EQ(r.exit_code, 1);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator gives no fixed order. Sorted by name, the dated logs come oldest first
  // and notes.txt last.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected{"cli_2020-01-04.jsonl", "cli_2020-01-05.jsonl",
                                          "cli_2020-01-06.jsonl", "cli_2020-01-07.jsonl",
                                          "cli_2020-01-08.jsonl", "cli_2020-01-09.jsonl",
                                          todays_log_name(),      "notes.txt"};
  EXPECT_EQ(names, expected);
}

// Unlike a refused log file, which only costs a warning, a log directory that cannot be made is an
// error. Three places are tried in turn: below a regular file, below a missing home, and below an
// existing one.
TEST_F(CliStreams, AnUnusableLogDirectoryFailsTheRun) {
  // The log directory's place is taken by a file.
  std::ofstream(home_ / "occupied") << "x";
  const Outcome blocked =
      spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, env(home_ / "occupied" / "logs"));
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.err.find("error: failed to create " + (home_ / "occupied" / "logs").string()),
            std::string::npos)
      << blocked.err;
  // The failure must be told as the run's error and not as a warning beside it.
  EXPECT_EQ(blocked.err.find("warning:"), std::string::npos) << blocked.err;

  // A home folder that does not exist is an error and is never created.
  auto no_home = env(logs());
  // Without this variable the log directory is derived from HOME, which the next two runs depend
  // on.
  no_home.erase("OVIX_CLI_LOGS_DIR");
  no_home["HOME"] = (home_ / "gone").string();
  const Outcome homeless = spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, no_home);
  EXPECT_EQ(homeless.exit_code, 1);
  EXPECT_TRUE(homeless.err.starts_with("error: home directory " + (home_ / "gone").string() +
                                       " does not exist\n"))
      << homeless.err;
  EXPECT_FALSE(fs::exists(home_ / "gone"));

  // The default place is made below an existing home folder.
  auto at_home = no_home;
  // The copy of `no_home` still lacks OVIX_CLI_LOGS_DIR, so only the home folder differs from the
  // run before.
  at_home["HOME"] = home_.path().string();
  const Outcome made = spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, at_home);
  EXPECT_EQ(made.exit_code, 1);
  EXPECT_TRUE(fs::is_regular_file(home_ / ".ovix" / "logs" / todays_log_name())) << made.err;
}

TEST_F(CliStreams, ALinkedLogDirectoryIsRefusedByBothLogs) {
  const fs::path real = home_ / "real";
  fs::create_directories(real);
  fs::create_symlink(real, logs());
  auto with_sdk_log = env(logs());
  // The fixture's environment turns the SDK's log off; this test needs it on to see its refusal as
  // well.
  with_sdk_log.erase("OVIX_LOG");
  const Outcome r = spawn({"update", "--check"}, Sink::Pipe, Sink::Pipe, with_sdk_log);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::is_empty(real)) << "a log was written through the link";
  const std::string refused = "log directory " + logs().string() + " is a symbolic link";
  EXPECT_NE(r.err.find("warning: failed to write operation log: " + refused + "\n"),
            std::string::npos)
      << r.err;
  // The rest of the SDK log's file name is not known here, so the message is matched in two parts:
  // up to "sdk_", and from ".log: " on, searched behind the first part.
  const std::string sdk_refusal = "Failed to open SDK log file " + logs().string() + "/sdk_";
  const std::size_t at = r.err.find(sdk_refusal);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(".log: " + refused + ". Retrying after 1 second.\n", at), std::string::npos)
      << r.err;
}

TEST_F(CliStreams, HostileArgumentsAreShownVisibly) {
  const std::string hostile = "zz\x1b[2J\x07";
  auto terminal = env(logs());
  terminal.erase("NO_COLOR");
  terminal["TERM"] = "xterm";
  const Outcome human = spawn({hostile}, Sink::Pipe, Sink::Terminal, terminal);
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_NE(human.err.find("zz\\x1b[2J\\x07"), std::string::npos) << human.err;
  EXPECT_EQ(human.err.find('\x07'), std::string::npos) << "BEL reached the terminal";
  // With colours on, the program may write escape sequences of its own, so only the one from the
  // argument is searched. The JSON output below must hold no ESC byte at all.
  EXPECT_EQ(human.err.find("\x1b[2J"), std::string::npos) << "the escape reached the terminal";

  const Outcome json = spawn({"--json", hostile}, Sink::Pipe, Sink::Pipe, env(logs()));
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_NE(json.out.find("zz\\u001b[2J\\u0007"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << json.out;
}

/// The display widths of the table lines (those starting with a border) of `text`, with the
/// terminal's carriage returns and escape sequences taken out; the cells of column `column`.
struct TableLines {
  // Has an entry for every table line, the horizontal rules included.
  std::vector<std::size_t> widths;
  // Taken only from lines that start with "│", so it also holds the header's word and the empty
  // cells that arise where a neighbouring column wraps onto more lines.
  std::vector<std::string> cells;
};
// Collects the text up to each line break and hands it to `take`, which strips it, measures it and
// cuts out the cell. `column` counts from 0.
TableLines table_lines(const std::string& text, std::size_t column) {
  TableLines out;
  std::string line;
  auto take = [&] {
    std::string plain;
    // An escape sequence is skipped from ESC to its first letter, so "\x1b[1m" disappears whole:
    // the inner loop stops at the "m" and the outer one steps over it.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
      } else if (line[i] != '\r') {
        plain += line[i];
      }
    }
    // Emptied before the early return below, or a line outside the table would be glued to the
    // next one.
    line.clear();
    if (!plain.starts_with("│") && !plain.starts_with("┌") && !plain.starts_with("└") &&
        !plain.starts_with("├") && !plain.starts_with("╞")) {
      return;
    }
    std::size_t width = 0;
    // Counts the bytes that do not continue a UTF-8 sequence: "│ a │" has 9 bytes and a width of
    // 5.
    for (const char c : plain) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    out.widths.push_back(width);
    if (!plain.starts_with("│")) return;
    // Cells sit between "┆" separators ("│" at both ends).
    std::vector<std::string> cells;
    // `at` stands on the blank in front of a cell. In "│ ab ┆ c │" it is 3 and the separator is at
    // 7, which gives "ab " and, trimmed, "ab". It then moves to 7 + 3 = 10, the blank before "c".
    // No further separator follows, so the closing border ends that cell and the loop.
    std::size_t at = plain.find(' ');
    for (std::size_t i = 0; at != std::string::npos; ++i) {
      std::size_t end = plain.find("┆", at);
      if (end == std::string::npos) end = plain.rfind("│");
      std::string cell = plain.substr(at + 1, end - at - 1);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      if (i == column) out.cells.push_back(cell);
      if (end == plain.rfind("│")) break;
      at = end + std::string("┆").size();
    }
  };
  for (const char c : text) {
    if (c == '\n') {
      take();
    } else {
      line += c;
    }
  }
  // Handles a last line that no line break ends.
  take();
  return out;
}

TEST_F(CliStreams, TablesFollowTheTerminalWidthWithAndWithoutNoColor) {
  SimDevice sim = start_sim("hand2", {"--sn", "ZH2K000000000007"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  // The table shows the address in this form, so the rejoined pieces can be compared with it
  // directly.
  const std::string address = "udp://" + sim.address;
  for (const bool no_color : {false, true}) {
    SCOPED_TRACE(no_color ? "NO_COLOR=1" : "colours");
    auto terminal = env(logs());
    terminal["TERM"] = "xterm";
    if (!no_color) terminal.erase("NO_COLOR");

    // The parameter table fits 40 columns; its dotted paths stay whole.
    const Outcome resources =
        spawn({"resources", "--address", address}, Sink::Terminal, Sink::Pipe, terminal, 40);
    ASSERT_EQ(resources.exit_code, 0) << resources.err;
    const TableLines params = table_lines(resources.out, 0);
    // Without this check an output with no table would pass, since the loop below would have
    // nothing to test.
    ASSERT_FALSE(params.widths.empty()) << resources.out;
    for (const std::size_t width : params.widths) EXPECT_LE(width, 40u) << resources.out;
    EXPECT_NE(std::find(params.cells.begin(), params.cells.end(), "rate/request"),
              params.cells.end())
        << resources.out;

    // The device table keeps its serial number and device type whole, and no other column is
    // narrower than its header's word, so in 40 columns its six columns take 77 (16 + 11 for
    // those two, 10 + 7 + 8 + 6 for Handedness, Address, Firmware and Status, 19 for borders
    // and blanks); given 80, the address breaks only between its groups.
    const Outcome narrow =
        spawn({"device", "list", "--address", address}, Sink::Terminal, Sink::Pipe, terminal, 40);
    ASSERT_EQ(narrow.exit_code, 0) << narrow.err;
    const TableLines squeezed = table_lines(narrow.out, 3);
    ASSERT_FALSE(squeezed.widths.empty()) << narrow.out;
    // Equality, not an upper bound: the table runs past the 40 columns rather than cut a word, and
    // all its lines, rules included, must be equally long. The 19 are 7 borders and two blanks for
    // each of the 6 columns.
    for (const std::size_t width : squeezed.widths) EXPECT_EQ(width, 77u) << narrow.out;
    const Outcome wide =
        spawn({"device", "list", "--address", address}, Sink::Terminal, Sink::Pipe, terminal, 80);
    ASSERT_EQ(wide.exit_code, 0) << wide.err;
    const TableLines rows = table_lines(wide.out, 3);
    for (const std::size_t width : rows.widths) EXPECT_LE(width, 80u) << wide.out;
    std::vector<std::string> pieces;
    for (const std::string& cell : rows.cells) {
      if (!cell.empty() && cell != "Address") pieces.push_back(cell);
    }
    ASSERT_GE(pieces.size(), 2u) << wide.out;  // the address is wrapped at all
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      joined += pieces[i];
      if (i + 1 < pieces.size()) {
        EXPECT_NE(std::string("./:").find(pieces[i].back()), std::string::npos)
            << "a group was cut: " << pieces[i] << "\n"
            << wide.out;
      }
    }
    // Wrapping must neither lose nor add a character.
    EXPECT_EQ(joined, address) << wide.out;
  }
}

// Sends the same control characters through three sources of errors, each in both JSON modes, so
// that no path writes them out raw.
TEST_F(CliStreams, DelAndC1ControlsAreEscapedInEveryErrorDocument) {
  SimDevice sim = start_sim("hand2", {"--sn", "ZH2K000000000007"});
  ASSERT_FALSE(sim.address.empty()) << "ovix-sim did not start";
  // DEL, then CSI (U+009B, two bytes in UTF-8) starting a "clear screen", then U+0085.
  const std::string hostile =
      "p\x7fq\xc2\x9b"
      "2Jr\xc2\x85";
  // The literal above is in two parts because a hex escape takes in every hex digit that follows:
  // "\x9b2" would be read as one number.
  const std::string escaped = "p\\u007fq\\u009b2Jr\\u0085";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  // The text arrives as an unknown command, as an option's value and as a resource path. The first
  // two fail in parsing with 2, the third with 1.
  const std::vector<Case> cases = {
      {"usage error", {hostile}, 2},
      {"invalid selector value", {"get", "p", "--timeout", hostile}, 2},
      {"device error", {"get", hostile, "--address", sim.address}, 1},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"--json", "--jsonl"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      std::vector<std::string> args{mode};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const Outcome r = spawn(args, Sink::Pipe, Sink::Pipe, env(logs()));
      EXPECT_EQ(r.exit_code, c.code) << r.err;
      EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find('\x7f'), std::string::npos) << r.out;
      // C1 controls are searched as their two-byte UTF-8 form, because the second byte alone may
      // also be part of other characters.
      EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\xc2\x85"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace ovix::test

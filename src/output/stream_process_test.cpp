// Colour and closed-pipe behaviour seen from outside: this test binary re-runs itself as a small
// probe program (chosen by OVIX_OUTPUT_PROBE) whose streams are real terminals, files and pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "output/diagnostics.hpp"
#include "output/render_error.hpp"
#include "output/stream.hpp"
#include "output/style.hpp"
#include "platform/console.hpp"
#include "support/process.hpp"

namespace ovix::cli {
namespace {

// The probe programs. Each ends the process itself.
[[noreturn]] void run_probe(std::string_view name) {
  if (name == "colours") {
    apply_no_color();
    print_warning("low battery");
    write_to(Stream::Stdout, style_bright_cyan("/tmp/report").render() + "\n");
    std::_Exit(0);
  }
  if (name == "closed-stdout") {
    platform::ignore_sigpipe();
    bool failed = false;
    for (int i = 0; i < 1000; ++i) failed = !write_to(Stream::Stdout, std::string(4096, 'x'));
    if (failed && write_failure(Stream::Stdout) == EPIPE)
      write_to(Stream::Stderr, "kept running\n");
    std::_Exit(3);
  }
  if (name == "product") {
    platform::ignore_sigpipe();
    write_to(Stream::Stdout, "complete -F _ovix ovix\n");
    std::_Exit(static_cast<int>(exit_code_after_output(0)));
  }
  if (name == "failed-command") {
    platform::ignore_sigpipe();
    write_to(Stream::Stdout, "{}\n");
    std::_Exit(static_cast<int>(exit_code_after_output(4)));
  }
  if (name == "gives-up") {
    // Gives up at once: only a write that would wait for a reader is dropped.
    platform::ignore_sigpipe();
    const bool written = write_to_unless(Stream::Stdout, "line\n", [] { return true; });
    if (written) std::_Exit(0);
    std::_Exit(write_failure(Stream::Stdout) == ECANCELED ? 5 : 6);
  }
  if (name == "counting-gone-reader") {
    // 20 when all three lines count as written, 21 when one did not.
    platform::ignore_sigpipe();
    bool all = true;
    for (const char* line : {"a\n", "b\n", "c\n"})
      all = write_counting_gone_reader(Stream::Stdout, line) && all;
    std::_Exit(all ? 20 : 21);
  }
  if (name == "reader-gone") {
    // 10 when standard output's reader has gone, 11 when not; 12 when the look changed the
    // descriptor's flags (a later write would then find it non-blocking).
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const bool gone = pipe_reader_gone(Stream::Stdout);
    if (::fcntl(STDOUT_FILENO, F_GETFL) != flags) std::_Exit(12);
    std::_Exit(gone ? 10 : 11);
  }
  if (name == "closed-stderr") {
    platform::ignore_sigpipe();
    render_error(OutputMode::Human, CliError::make(CliErrorCode::NoRoute, "no route"));
    write_to(Stream::Stdout, "still here\n");
    std::_Exit(4);
  }
  std::_Exit(99);
}

// Runs before the test runner when the binary is started as a probe.
const bool kProbe = [] {
  if (const char* name = std::getenv("OVIX_OUTPUT_PROBE")) run_probe(name);
  return false;
}();

// `File` is a pipe that is read to its end; `RegularFile` a file on disk, read once the probe
// has ended.
enum class Sink { Terminal, File, RegularFile, ClosedPipe, Full, Closed };

struct ProbeRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads everything from `fd` until end of data (EIO on a terminal whose other side closed).
std::string drain(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return data;
  }
}

ProbeRun run(std::string_view probe, Sink out, Sink err,
             const std::map<std::string, std::optional<std::string>>& env) {
  // Each sink: the parent's reading end, the child's writing end.
  struct Ends {
    int read = -1;
    int write = -1;
    bool after_exit = false;
  };
  auto make = [](Sink sink) {
    Ends ends;
    if (sink == Sink::Terminal) {
      EXPECT_EQ(::openpty(&ends.read, &ends.write, nullptr, nullptr, nullptr), 0);
    } else if (sink == Sink::Full) {
      ends.write = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      EXPECT_GE(ends.write, 0);
    } else if (sink == Sink::RegularFile) {
      ends.write = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      EXPECT_GE(ends.write, 0);
      // A description of its own, reading from the start.
      const std::string again = "/proc/self/fd/" + std::to_string(ends.write);
      ends.read = ::open(again.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(ends.read, 0);
      ends.after_exit = true;
    } else if (sink == Sink::Closed) {
      // Nothing at the descriptor at all (the shell's ">&-").
    } else {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      ends = {fds[0], fds[1]};
      if (sink == Sink::ClosedPipe) {
        ::close(ends.read);
        ends.read = -1;
      }
    }
    return ends;
  };
  const Ends o = make(out);
  const Ends e = make(err);
  // The probe's whole environment: what the case sets, nothing of the caller's.
  std::map<std::string, std::optional<std::string>> child_env = env;
  child_env["OVIX_OUTPUT_PROBE"] = std::string(probe);
  child_env["TERM"] = "xterm";
  const test::ChildEnvironment environment(child_env);
  char* const argv[] = {const_cast<char*>("probe"), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    if (o.write >= 0)
      ::dup2(o.write, STDOUT_FILENO);
    else
      ::close(STDOUT_FILENO);
    if (e.write >= 0)
      ::dup2(e.write, STDERR_FILENO);
    else
      ::close(STDERR_FILENO);
    ::execve("/proc/self/exe", argv, environment.envp());
    std::_Exit(98);
  }
  if (o.write >= 0) ::close(o.write);
  if (e.write >= 0) ::close(e.write);
  ProbeRun result;
  // The probes write little, so reading one stream after the other cannot block the child.
  if (o.read >= 0 && !o.after_exit) result.out = drain(o.read);
  if (e.read >= 0 && !e.after_exit) result.err = drain(e.read);
  ::waitpid(child, &result.status, 0);
  if (o.read >= 0 && o.after_exit) result.out = drain(o.read);
  if (e.read >= 0 && e.after_exit) result.err = drain(e.read);
  if (o.read >= 0) ::close(o.read);
  if (e.read >= 0) ::close(e.read);
  return result;
}

bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

TEST(StreamProcess, ColourOnlyOnATerminalAndOnlyWithoutNoColor) {
  struct Case {
    const char* name;
    Sink out, err;
    std::optional<std::string> no_color;
    bool out_coloured, err_coloured;
  };
  const std::vector<Case> cases = {
      {"both terminals", Sink::Terminal, Sink::Terminal, std::nullopt, true, true},
      {"stderr to a file", Sink::Terminal, Sink::File, std::nullopt, true, false},
      {"stdout to a file", Sink::File, Sink::Terminal, std::nullopt, false, true},
      {"NO_COLOR=1", Sink::Terminal, Sink::Terminal, "1", false, false},
      {"NO_COLOR=0", Sink::Terminal, Sink::Terminal, "0", false, false},
      {"NO_COLOR empty", Sink::Terminal, Sink::Terminal, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = run("colours", c.out, c.err, {{"NO_COLOR", c.no_color}});
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    EXPECT_EQ(has_escape(r.out), c.out_coloured) << r.out;
    EXPECT_EQ(has_escape(r.err), c.err_coloured) << r.err;
    if (c.err_coloured) {
      EXPECT_EQ(r.err, "\x1b[38;5;11m\x1b[1mwarning:\x1b[0m low battery\r\n");
    } else {
      EXPECT_TRUE(r.err == "warning: low battery\n" || r.err == "warning: low battery\r\n")
          << r.err;
    }
  }
}

TEST(StreamProcess, AClosedStdoutEndsOnlyThatOutput) {
  const ProbeRun r = run("closed-stdout", Sink::ClosedPipe, Sink::File, {});
  ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
  EXPECT_EQ(WEXITSTATUS(r.status), 3);
  EXPECT_EQ(r.err, "kept running\n");
}

// Only a pipe that nothing reads any more tells, before a write, that its reader has gone.
TEST(StreamProcess, OnlyAPipeWithoutItsReaderIsSeenGone) {
  struct Case {
    const char* name;
    Sink out;
    int code;
  };
  const Case cases[] = {{"a pipe whose reader closed it", Sink::ClosedPipe, 10},
                        {"a pipe still read", Sink::File, 11},
                        {"a file", Sink::RegularFile, 11},
                        {"a terminal", Sink::Terminal, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = run("reader-gone", c.out, Sink::File, {});
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), c.code);
  }
}

TEST(StreamProcess, AProductThatCannotBeWrittenFailsTheRunUnlessItsReaderLeft) {
  struct Case {
    const char* name;
    const char* probe;
    Sink out;
    int code;
    const char* err;
  };
  const Case cases[] = {
      {"to /dev/full", "product", Sink::Full, 1,
       "error: failed to write to standard output: No space left on device\n"},
      {"stdout closed", "product", Sink::Closed, 1,
       "error: failed to write to standard output: Bad file descriptor\n"},
      {"stdout a pipe whose reader went away", "product", Sink::ClosedPipe, 0, ""},
      {"written", "product", Sink::File, 0, ""},
      {"a failed command keeps its code", "failed-command", Sink::Full, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = run(c.probe, c.out, Sink::File, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), c.code);
    EXPECT_EQ(r.err, c.err);
  }
}

// A command's progress that nobody reads any more counts as written, so the command goes on to
// its end; a stream that cannot take the text for another reason still fails the write.
TEST(StreamProcess, OnlyAReaderThatLeftCountsAsWritten) {
  struct Case {
    const char* name;
    Sink out;
    int code;
    const char* out_text;
  };
  const Case cases[] = {
      {"a pipe whose reader went away", Sink::ClosedPipe, 20, ""},
      {"a pipe still read", Sink::File, 20, "a\nb\nc\n"},
      {"to /dev/full", Sink::Full, 21, ""},
      {"stdout closed", Sink::Closed, 21, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = run("counting-gone-reader", c.out, Sink::File, {});
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), c.code);
    EXPECT_EQ(r.out, c.out_text);
  }
}

TEST(StreamProcess, AWriteThatMayGiveUpIsDroppedOnlyWhereItWouldWaitForAReader) {
  struct Case {
    const char* name;
    Sink out;
    int code;
    const char* out_text;
  };
  const Case cases[] = {
      {"a pipe", Sink::File, 5, ""},
      {"a terminal", Sink::Terminal, 5, ""},
      {"a file, which never waits", Sink::RegularFile, 0, "line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun r = run("gives-up", c.out, Sink::File, {{"NO_COLOR", "1"}});
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << WTERMSIG(r.status);
    EXPECT_EQ(WEXITSTATUS(r.status), c.code);
    EXPECT_EQ(r.out, c.out_text);
  }
}

TEST(StreamProcess, AClosedStderrIsIgnored) {
  const ProbeRun r = run("closed-stderr", Sink::File, Sink::ClosedPipe, {});
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 4);
  EXPECT_EQ(r.out, "still here\n");
}

}  // namespace
}  // namespace ovix::cli

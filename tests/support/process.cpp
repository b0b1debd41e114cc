#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "base/crash.hpp"

namespace ovix::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) base::crash("pipe2 failed");
  return {fds[0], fds[1]};
}

/// The ends of a child's output stream as `to` asks: `read` is -1 when nothing is read, and
/// `write` -1 for a stream the child has closed. `AsStdout` is the caller's to resolve.
Pipe stream_to(Stream to, const std::filesystem::path& file) {
  if (to == Stream::Closed || to == Stream::AsStdout) return {};
  if (to == Stream::Full) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) base::crash("cannot open /dev/full");
    return {-1, fd};
  }
  if (to == Stream::File) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) base::crash("cannot create a program's output file");
    return {-1, fd};
  }
  Pipe p = make_pipe();
  if (to == Stream::ReaderGone) {
    ::close(p.read);
    p.read = -1;
  }
  return p;
}

/// Forks and execs; the child's stdin, stdout and stderr become the given descriptors.
int spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
          const RunOptions& options, int in_fd, int out_fd, int err_fd) {
  const ChildEnvironment env(options.env);
  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  // A child forked from the main thread ends with this process: a test that ctest kills at its
  // time-out must not leave simulators behind that hold ctest's output pipe open (ctest waits
  // for it to close). The kernel sends the signal when the forking thread ends, so a child
  // forked from another thread, which may end before its child, keeps running after it.
  const pid_t parent = ::getpid();
  const bool ends_with_parent = ::gettid() == parent;

  const pid_t pid = ::fork();
  if (pid < 0) base::crash("fork failed");
  if (pid == 0) {
    if (ends_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was set
    }
    ::dup2(in_fd, STDIN_FILENO);
    for (const auto& [fd, target] : {std::pair{out_fd, STDOUT_FILENO}, {err_fd, STDERR_FILENO}}) {
      if (fd >= 0) {
        ::dup2(fd, target);
      } else {
        ::close(target);
      }
    }
    ::signal(SIGPIPE, SIG_DFL);
    // A parent that blocks its stop signals (to sigwait for them) must not pass that on: a
    // child that blocks SIGTERM outlives the parent's stop and, if the parent is killed while
    // it waits, is left running.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nor an ignored stop signal (a test run under `nohup`), unless the test asks for it.
    struct sigaction disposition {};
    sigemptyset(&disposition.sa_mask);
    disposition.sa_handler = SIG_DFL;
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      ::sigaction(number, &disposition, nullptr);
    }
    disposition.sa_handler = SIG_IGN;
    for (const int number : options.ignored_signals) ::sigaction(number, &disposition, nullptr);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program_text.c_str(), argv.data(), env.envp());
    ::_exit(127);
  }
  return pid;
}

int decode_status(int status, int* term_signal) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status) && term_signal) *term_signal = WTERMSIG(status);
  return -1;
}

}  // namespace

ChildEnvironment::ChildEnvironment(const std::map<std::string, std::optional<std::string>>& env) {
  for (const auto& [name, value] : env) {
    if (value) entries_.push_back(name + "=" + *value);
  }
  // The test runner may give the programs under test the thread sanitizer's options
  // (`halt_on_error`: a sanitized program's first report ends it, and so fails the test).
  if (const char* tsan = std::getenv(kChildTsanOptionsSetting);
      tsan != nullptr && !env.contains("TSAN_OPTIONS")) {
    entries_.push_back(std::string("TSAN_OPTIONS=") + tsan);
  }
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe in = make_pipe(), out = stream_to(options.stdout_to, options.stdout_file),
       err = stream_to(options.stderr_to, options.stderr_file);
  const bool err_as_out = options.stderr_to == Stream::AsStdout;
  const int pid =
      spawn(program, args, options, in.read, out.write, err_as_out ? out.write : err.write);
  for (const int fd : {in.read, out.write, err.write}) {
    if (fd >= 0) ::close(fd);
  }

  RunResult result;
  std::string_view pending_in = options.stdin_text;
  if (pending_in.empty()) {
    ::close(in.write);
    in.write = -1;
  } else {
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = Clock::now() + options.timeout;
  int open_streams = (out.read >= 0 ? 1 : 0) + (err.read >= 0 ? 1 : 0);
  while (open_streams > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    const int nfds = in.write >= 0 ? 3 : 2;
    if (::poll(fds, nfds, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out.read : err.read) = -1;
        --open_streams;
      }
    }
    if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in.write, pending_in.data(), pending_in.size());
      if (n > 0) pending_in.remove_prefix(static_cast<size_t>(n));
      if (n < 0 || pending_in.empty()) {
        ::close(in.write);
        in.write = -1;
      }
    }
  }
  for (int fd : {out.read, err.read, in.write}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  // A program whose streams are not read (or that closed them) still ends by the deadline.
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (ended == 0 && Clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
    } else if (ended == 0) {
      ::usleep(5'000);
    }
  }
  result.exit_code = decode_status(status, &result.term_signal);
  return result;
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& args,
             const RunOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Read line by line, unless the options send it elsewhere (nothing is read then).
  Pipe out = options.stdout_to == Stream::Read ? make_pipe()
                                               : stream_to(options.stdout_to, options.stdout_file);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err =
      options.stderr_file.empty()
          ? STDERR_FILENO
          : ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(program, args, options, null_in, out.write, err < 0 ? STDERR_FILENO : err);
  ::close(null_in);
  if (err >= 0 && err != STDERR_FILENO) ::close(err);
  if (out.write >= 0) ::close(out.write);
  out_fd_ = out.read;
}

bool Child::wait_stopped(std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  do {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
      const auto close = text.rfind(')');
      const char state =
          close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
      if (state != 'T' && state != 't') all = false;
    }
    if (!ec && all) return true;
    ::usleep(1'000);
  } while (Clock::now() < until);
  return false;
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        break;
      }
      ::usleep(10'000);
    }
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Child::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
  }
}

void Child::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

int Child::wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return decode_status(status_, nullptr);
}

bool Child::ended_within(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!reaped_) {
    const pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
    } else if (got < 0 && errno != EINTR) {
      return false;
    } else if (Clock::now() >= deadline) {
      return false;
    } else {
      ::usleep(10'000);
    }
  }
  return true;
}

int Child::term_signal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::filesystem::path bin_dir() {
  // The test runner may point the tests at programs built in another tree (a sanitized one).
  if (const char* dir = std::getenv(kBinDirSetting); dir != nullptr && *dir != '\0') return dir;
#ifdef OVIX_BIN_DIR
  return OVIX_BIN_DIR;
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
#endif
}

}  // namespace ovix::test

#include "commands/update/child_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/interrupt.hpp"

extern char** environ;

namespace ovix::cli::update {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  ::fcntl(p.read, F_SETFL, O_NONBLOCK);
  return true;
}

/// Reads what is there; false at the end or on an error. `keep_tail` keeps the last `cap`
/// bytes, else the first.
bool drain_pipe(int fd, std::string& into, std::size_t cap, bool keep_tail) {
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (keep_tail) {
        into.append(buffer, static_cast<std::size_t>(n));
        if (into.size() > cap) into.erase(0, into.size() - cap);
      } else if (into.size() < cap) {
        into.append(buffer, std::min(static_cast<std::size_t>(n), cap - into.size()));
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

/// The attributes of a child: standard input from /dev/null, standard output to the write end of
/// `out` when captured (else /dev/null), standard error to that of `err`; no signal blocked or
/// ignored; a process group of its own.
class SpawnAttributes {
 public:
  SpawnAttributes(bool capture_stdout, const Pipe& out, const Pipe& err) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (capture_stdout) {
      posix_spawn_file_actions_adddup2(&actions_, out.write, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions_, err.write, 2);
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

/// Starts `spec` with the pipes' write ends as its output: its process id, or the error number.
Result<pid_t, int> spawn_child(const ChildSpec& spec, const Pipe& out, const Pipe& err) {
  const SpawnAttributes attributes(spec.capture_stdout, out, err);
  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = spec.env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, spec.program.c_str(), attributes.actions(),
                                    attributes.attr(), argv.data(), envp.data());
  if (spawned != 0) return fail(spawned);
  return pid;
}

/// The longest single wait for the child's output or exit.
constexpr std::chrono::milliseconds kMostPollWait{50};

/// A started child: its output read into the outcome while it is polled, its group killed and
/// the child reaped. The child is seen to exit without being reaped (WNOWAIT), so that its
/// process id, and with it the group id, cannot be handed to another process before the group
/// is killed.
class ChildWatch {
 public:
  ChildWatch(const ChildSpec& spec, pid_t pid, const Pipe& out, const Pipe& err,
             ChildOutcome& outcome)
      : spec_(spec),
        pid_(pid),
        out_(out.read),
        err_(err.read),
        outcome_(outcome),
        out_open_(spec.capture_stdout) {}

  /// Reads the output until the child has exited (`wait_for_exit`) or both streams have ended,
  /// `until` at most, and with `stoppable` no longer than the command runs unstopped: true when
  /// that came first.
  bool pump(ChildClock::time_point until, bool wait_for_exit, bool stoppable = false) {
    while (true) {
      if (out_open_) out_open_ = drain_pipe(out_, outcome_.out, spec_.stdout_cap, false);
      if (err_open_) err_open_ = drain_pipe(err_, outcome_.err, spec_.stderr_cap, true);
      if (!exited_) exited_ = seen_to_exit();
      if (wait_for_exit ? exited_ : (!out_open_ && !err_open_)) return true;
      const auto now = ChildClock::now();
      if (now >= until) return false;
      if (stoppable && interrupted()) {
        outcome_.stopped = true;
        return false;
      }
      pollfd fds[2] = {{out_open_ ? out_ : -1, POLLIN, 0}, {err_open_ ? err_ : -1, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      ::poll(fds, 2, static_cast<int>(std::clamp<long long>(left + 1, 1, kMostPollWait.count())));
    }
  }

  /// The child exited in time. Descendants may still hold its output open: read for the grace,
  /// then end the group and read what is left for one more grace.
  void end_after_exit(std::chrono::milliseconds grace) {
    if (!pump(ChildClock::now() + grace, false)) {
      kill_group();
      pump(ChildClock::now() + grace, false);
    } else {
      kill_group();
    }
    outcome_.status = reap();
  }

  /// The deadline passed: the group is killed, the child reaped within the grace, and what
  /// is left of the output read for one more grace.
  void end_at_deadline(std::chrono::milliseconds grace) {
    kill_group();
    if (!pump(ChildClock::now() + grace, true)) {
      outcome_.cleanup_errors.push_back("child did not exit before the cleanup deadline");
    } else {
      (void)reap();
    }
    pump(ChildClock::now() + grace, false);
  }

  bool err_open() const { return err_open_; }

 private:
  bool seen_to_exit() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  void kill_group() {
    if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) {
      outcome_.cleanup_errors.push_back(
          fmt::format("process group kill failed: {}", std::strerror(errno)));
      if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
        outcome_.cleanup_errors.push_back(
            fmt::format("direct child cleanup failed: {}", std::strerror(errno)));
      }
    }
  }

  std::optional<int> reap() const {
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid_, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid_) return status;
    return std::nullopt;
  }

  const ChildSpec& spec_;
  const pid_t pid_;
  const int out_;
  const int err_;
  ChildOutcome& outcome_;
  bool out_open_;
  bool err_open_ = true;
  bool exited_ = false;
};

}  // namespace

std::vector<std::string> environment_without(const std::vector<std::string>& drop,
                                             const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool dropped =
        std::any_of(drop.begin(), drop.end(), [&](const std::string& d) { return d == name; }) ||
        std::any_of(add.begin(), add.end(), [&](const std::string& a) {
          return std::string_view(a).substr(0, a.find('=')) == name;
        });
    if (!dropped) out.emplace_back(entry);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

Result<ChildOutcome, std::string> run_child(const ChildSpec& spec, ChildClock::time_point deadline,
                                            std::chrono::milliseconds grace) {
  Pipe out, err;
  if ((spec.capture_stdout && !open_pipe(out)) || !open_pipe(err))
    return fail(std::string(std::strerror(errno)));
  const auto spawned = spawn_child(spec, out, err);
  // The child holds the write ends now: closed here, its exit ends the reads.
  if (out.write >= 0) ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  if (!spawned) return fail(std::string(std::strerror(spawned.error())));

  ChildOutcome outcome;
  ChildWatch child(spec, *spawned, out, err, outcome);
  if (child.pump(deadline, true, true)) {
    child.end_after_exit(grace);
  } else {
    child.end_at_deadline(grace);
  }
  outcome.err_closed = !child.err_open();
  return outcome;
}

}  // namespace ovix::cli::update

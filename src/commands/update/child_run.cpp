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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_text = spec.env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (out.write >= 0) ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  if (spawned != 0) return fail(std::string(std::strerror(spawned)));

  ChildOutcome outcome;
  bool out_open = spec.capture_stdout;
  bool err_open = true;
  // The child is seen to exit without being reaped (WNOWAIT), so that its process id, and
  // with it the group id, cannot be handed to another process before the group is killed.
  bool exited = false;
  const auto pump = [&](ChildClock::time_point until, bool wait_for_exit) {
    while (true) {
      if (out_open) out_open = drain_pipe(out.read, outcome.out, spec.stdout_cap, false);
      if (err_open) err_open = drain_pipe(err.read, outcome.err, spec.stderr_cap, true);
      if (!exited) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
          exited = true;
        }
      }
      if (wait_for_exit ? exited : (!out_open && !err_open)) return true;
      const auto now = ChildClock::now();
      if (now >= until) return false;
      pollfd fds[2] = {{out_open ? out.read : -1, POLLIN, 0},
                       {err_open ? err.read : -1, POLLIN, 0}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      ::poll(fds, 2, static_cast<int>(std::clamp<long long>(left + 1, 1, 50)));
    }
  };
  const auto kill_group = [&] {
    if (::killpg(pid, SIGKILL) != 0 && errno != ESRCH) {
      outcome.cleanup_errors.push_back(
          fmt::format("process group kill failed: {}", std::strerror(errno)));
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        outcome.cleanup_errors.push_back(
            fmt::format("direct child cleanup failed: {}", std::strerror(errno)));
      }
    }
  };
  const auto reap = [&] {
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid) return std::optional<int>(status);
    return std::optional<int>();
  };

  if (pump(deadline, true)) {
    // Descendants may still hold its output open: read for the grace, then end the group
    // and read what is left for one more grace.
    if (!pump(ChildClock::now() + grace, false)) {
      kill_group();
      pump(ChildClock::now() + grace, false);
    } else {
      kill_group();
    }
    outcome.status = reap();
  } else {
    kill_group();
    if (!pump(ChildClock::now() + grace, true)) {
      outcome.cleanup_errors.push_back("child did not exit before the cleanup deadline");
    } else {
      (void)reap();
    }
    pump(ChildClock::now() + grace, false);
  }
  outcome.err_closed = !err_open;
  return outcome;
}

}  // namespace ovix::cli::update

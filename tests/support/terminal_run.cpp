#include "support/terminal_run.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/process.hpp"

namespace ovix::test {
namespace {

enum class Took { Bytes, Nothing, Closed };

/// Appends to `raw` what the terminal `fd` holds, waiting up to `wait_ms` for it.
Took take(int fd, std::string& raw, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return Took::Nothing;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return Took::Closed;  // EIO: the program's side closed
  raw.append(buf, static_cast<std::size_t>(n));
  return Took::Bytes;
}

}  // namespace

TerminalRun::TerminalRun(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env,
                         unsigned short rows, unsigned short columns) {
  const ChildEnvironment environment(env);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : argv_text) argv.push_back(t.data());
  argv.push_back(nullptr);
  winsize size{rows, columns, 0, 0};
  pid = ::forkpty(&parent, nullptr, nullptr, &size);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environment.envp());
    ::_exit(127);
  }
}

TerminalRun::~TerminalRun() {
  if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (parent >= 0) ::close(parent);
}

bool TerminalRun::read(const std::function<bool(const std::string&)>& until,
                       std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!until(raw) && std::chrono::steady_clock::now() < end) {
    if (take(parent, raw, 100) == Took::Closed) break;
  }
  return until(raw);
}

bool TerminalRun::read_until(std::string_view text, std::chrono::milliseconds limit,
                             std::size_t from) {
  return read(
      [&](const std::string& r) {
        return r.size() > from && r.find(text, from) != std::string::npos;
      },
      limit);
}

void TerminalRun::type(std::string_view bytes) {
  (void)::write(parent, bytes.data(), bytes.size());
}

int TerminalRun::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Keep draining the terminal so that a program writing its last lines never blocks.
    take(parent, raw, 0);
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      // What the program wrote just before it ended may still wait in the terminal: read it
      // until the terminal closes (nothing holds its other side any more) or stays quiet.
      while (take(parent, raw, 100) == Took::Bytes && std::chrono::steady_clock::now() < end) {
      }
      return WIFEXITED(status)     ? WEXITSTATUS(status)
             : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                   : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace ovix::test

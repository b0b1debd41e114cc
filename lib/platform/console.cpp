/*
 * Answers questions about a terminal (is it one, how large, may it show colour), switches it to
 * raw mode and sends standard error into a pipe. Raw mode and the capture are process-wide state
 * kept in globals, which signal and crash handlers can undo through atomic exchanges without a
 * lock. RawMode::enter saves the old mode and hooks the signals before it changes the terminal;
 * RawMode::restore puts the mode back first and unhooks them last.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/log/style.hpp"

namespace ovix::platform {
namespace {

// The one active raw mode. `g_active` is the only field a signal handler reads before the
// others, and it is set only after they were written.
termios g_saved{};
int g_fd = -1;
std::atomic<bool> g_active{false};
std::mutex g_mutex;  // serialises enter and restore between threads

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Same order as kRestoreSignals: index i holds the action found for kRestoreSignals[i].
struct sigaction g_previous[3];

// Takes no lock, because a signal handler waiting for g_mutex could deadlock with the thread it
// interrupted. The exchange lets one caller win when a signal and a destructor meet.
void restore_now() noexcept {
  if (g_active.exchange(false)) {
    // TCSAFLUSH would drop typed-ahead input that belongs to the next reader.
    ::tcsetattr(g_fd, TCSADRAIN, &g_saved);
  }
}

int signal_slot(int signo) noexcept {
  for (int i = 0; i < 3; ++i) {
    if (kRestoreSignals[i] == signo) return i;
  }
  return -1;
}

void on_signal(int signo, siginfo_t* info, void* context) {
  restore_now();
  const int slot = signal_slot(signo);
  if (slot < 0) return;
  const struct sigaction& previous = g_previous[slot];
  // Hand the signal on as if we had never been installed.
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signo, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler == SIG_DFL) {
    ::sigaction(signo, &previous, nullptr);
    ::raise(signo);  // delivered when this handler returns, with the default action
    return;
  }
  previous.sa_handler(signo);
}

void install_signal_handlers() noexcept {
  struct sigaction action {};
  action.sa_sigaction = on_signal;
  // Without SA_NODEFER the signal stays blocked while on_signal runs, which is why its raise takes
  // effect only after the return.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) {
    // A signal the process ignores (SIGHUP under `nohup`) stays ignored: it never comes.
    ::sigaction(kRestoreSignals[i], nullptr, &g_previous[i]);
    // sa_handler and sa_sigaction may share storage, so the flag has to be looked at first.
    const bool ignored =
        (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
    if (!ignored) ::sigaction(kRestoreSignals[i], &action, nullptr);
  }
}

void remove_signal_handlers() noexcept {
  for (int i = 0; i < 3; ++i) {
    struct sigaction current {};
    ::sigaction(kRestoreSignals[i], nullptr, &current);
    // Leave a handler that someone installed after us in place.
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_signal) {
      ::sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
    }
  }
}

// std::exit does not unwind the stack, so a RawMode in a local variable is not destroyed; this
// puts the mode back instead.
void restore_at_exit() { restore_terminal_modes(); }

}  // namespace

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

bool colour_allowed(int fd) noexcept {
  if (base::log::no_color_requested()) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return is_terminal(fd);
}

std::optional<unsigned> terminal_width(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

namespace {
std::atomic<int> g_saved_stderr{-1};
}  // namespace

Result<StderrCapture, std::error_code> capture_stderr() {
  const auto error = [] { return std::error_code(errno, std::system_category()); };
  if (g_saved_stderr.load() >= 0)
    return fail(std::make_error_code(std::errc::device_or_resource_busy));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(error());
  // Asks for a number of 3 or more, so that the duplicate cannot land on 0, 1 or 2 when one of
  // them is closed.
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int mine = saved < 0 ? -1 : ::fcntl(saved, F_DUPFD_CLOEXEC, 3);
  if (mine < 0) {
    const std::error_code e = error();
    if (saved >= 0) ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(e);
  }
  int expected = -1;
  // The saved descriptor is published before descriptor 2 changes, so a crash handler running in
  // between finds it. On failure, expected tells the cases apart: still -1 means dup2 failed and
  // the slot is ours to clear; 0 or more is the descriptor of another capture, whose slot must
  // stay.
  if (!g_saved_stderr.compare_exchange_strong(expected, saved) ||
      ::dup2(pipe_fds[1], STDERR_FILENO) < 0) {
    const std::error_code e =
        expected >= 0 ? std::make_error_code(std::errc::device_or_resource_busy) : error();
    if (expected < 0) g_saved_stderr.store(-1);
    ::close(saved);
    ::close(mine);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return fail(e);
  }
  ::close(pipe_fds[1]);
  return StderrCapture{pipe_fds[0], mine};
}

void restore_captured_stderr() noexcept {
  const int saved = g_saved_stderr.exchange(-1);
  if (saved < 0) return;
  (void)::dup2(saved, STDERR_FILENO);
  (void)::close(saved);
}

std::optional<unsigned> terminal_height(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return std::nullopt;
  return size.ws_row;
}

void ignore_sigpipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

void exit_on_broken_pipe() noexcept {
  restore_terminal_modes();
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
  ::_exit(128 + SIGPIPE);  // only when SIGPIPE is blocked
}

Result<RawMode, std::error_code> RawMode::enter(int fd) {
  std::lock_guard lock(g_mutex);
  if (g_active.load()) return fail(std::make_error_code(std::errc::device_or_resource_busy));
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(std::error_code(errno, std::generic_category()));
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  // With these two values a read waits for at least one byte and has no time limit.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { std::atexit(restore_at_exit); });

  g_saved = saved;
  g_fd = fd;
  install_signal_handlers();
  // Set before the terminal changes, so that a signal arriving right after the change already
  // restores the saved mode.
  g_active.store(true);
  if (::tcsetattr(fd, TCSADRAIN, &raw) != 0) {
    // Kept because the sigaction calls during the clean-up may overwrite errno.
    const int error = errno;
    g_active.store(false);
    remove_signal_handlers();
    return fail(std::error_code(error, std::generic_category()));
  }
  RawMode mode;
  mode.active_ = true;
  return mode;
}

void RawMode::restore() noexcept {
  if (!active_) return;
  active_ = false;
  std::lock_guard lock(g_mutex);
  // Does nothing when a signal or restore_terminal_modes was faster; the handlers are still taken
  // out afterwards.
  restore_now();
  remove_signal_handlers();
}

void restore_terminal_modes() noexcept { restore_now(); }

}  // namespace ovix::platform

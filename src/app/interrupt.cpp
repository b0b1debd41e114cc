#include "app/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "client/device/connection.hpp"
#include "client/stop_deadline.hpp"
#include "platform/console.hpp"

namespace ovix::cli {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_leave_quickly{false};
std::atomic<int> g_stop_signal{0};
/// A Ctrl+C came after the stop.
std::atomic<bool> g_second_ctrl_c{false};
/// How many stop signals, of any kind, came after the stop.
std::atomic<std::uint64_t> g_further_stops{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");

/// Readable from the stop on, and from the Ctrl+C after it on; written by the signal handler
/// only, never read. Set once, before the handler is installed.
int g_stop_fd = -1;
int g_second_fd = -1;
std::once_flag g_caught;

/// The descriptors of the waits for a further stop signal (`further_stop_listener`), each of
/// its own: the handler writes to every one in use. A wait takes a free slot and gives it back
/// once no handler is at it (`busy`), so that the handler never writes to a descriptor that
/// was closed meanwhile.
struct FurtherSlot {
  std::atomic<int> fd{-1};
  std::atomic<int> busy{0};
};
constexpr std::size_t kFurtherSlots = 16;
FurtherSlot g_further[kFurtherSlots];

/// The signals that stop a command.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void make_readable(int fd) noexcept {
  const std::uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

/// The handler of the three stop signals; async-signal-safe (lock-free atomics, the clock and
/// a write). The first signal is the stop: the one the exit code tells, the flag, the bound
/// of what the command still asks its devices, and the wake of every wait.
void on_stop_signal(int number) {
  const int saved = errno;
  int none = 0;
  if (g_stop_signal.compare_exchange_strong(none, number)) {
    g_interrupted.store(true);
    client::begin_stop_deadline();
    make_readable(g_stop_fd);
  } else {
    if (number == SIGINT && !g_second_ctrl_c.exchange(true)) make_readable(g_second_fd);
    // Counted before the waits are woken: a wait registered after this look finds it.
    g_further_stops.fetch_add(1);
    for (FurtherSlot& slot : g_further) {
      slot.busy.fetch_add(1);
      make_readable(slot.fd.load());
      slot.busy.fetch_sub(1);
    }
  }
  errno = saved;
}

/// Whether the process was started with `number` ignored and keeps it so: SIGHUP under `nohup`
/// (a run meant to outlive its terminal). The other stop signals are caught whatever their
/// disposition at the start.
bool kept_ignored(int number) {
  if (number != SIGHUP) return false;
  struct sigaction current {};
  if (::sigaction(number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

/// Catches the stop signals from here to the exit (once).
void catch_stop_signals() {
  std::call_once(g_caught, [] {
    g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_second_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int number : kStopSignals) sigaddset(&action.sa_mask, number);
    // Interrupted system calls go on: the waits that must end at a stop watch the descriptor.
    action.sa_flags = SA_RESTART;
    for (int number : kStopSignals) {
      if (!kept_ignored(number)) ::sigaction(number, &action, nullptr);
    }
  });
}

/// Ends the process by `number` at once, as its default action would.
[[noreturn]] void end_by_signal(int number) noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  ::_exit(128 + number);
}

/// How long past the stop's deadline a command may still hold a device link at its work: the
/// DISCONNECT copies of its close and a margin (1 s from the stop). Past it, the command is not
/// heeding the stop.
constexpr std::chrono::milliseconds kUnheededMargin =
    client::kDisconnectCopiesSpan + std::chrono::milliseconds(120);
/// How often the watch below looks again.
constexpr std::chrono::milliseconds kLook{50};

/// Waits, on the current executor, until `fd` is readable: the stop, or the Ctrl+C after it.
asio::awaitable<Result<void, std::error_code>> wait_readable(
    int fd, const std::function<void()>& on_registered) {
  if (fd < 0) co_return fail(std::make_error_code(std::errc::too_many_files_open));
  // A copy of its own for this wait: one descriptor is registered once per reactor.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) co_return fail(std::error_code(errno, std::system_category()));
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor);
  std::error_code ec;
  readable.assign(copy, ec);
  if (ec) {
    ::close(copy);
    co_return fail(ec);
  }
  if (on_registered) on_registered();
  co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec);
  co_return Result<void, std::error_code>{};
}

std::mutex g_guard_mutex;
/// The net of the command's run: it waits for the stop, then watches the run until its work
/// is over. One at a time.
bool g_watching = false;
/// What the net does for the run before it ends the process: its closing record.
std::function<void()> g_close_run;

/// The stop is not heeded when, past the stop's deadline (which a put-back holds off) and
/// `kUnheededMargin`, the command's work still holds a device link.
bool stop_unheeded() {
  const std::chrono::steady_clock::time_point deadline = client::stop_deadline();
  return deadline != std::chrono::steady_clock::time_point::max() &&
         std::chrono::steady_clock::now() >= deadline + kUnheededMargin &&
         client::device_holds() != 0;
}

/// Ends the run of a command that does not heed its stop, once the net has decided: its
/// sessions let go (the device is free for the next program), its closing record written,
/// standard output flushed, the terminal put back, and the process ended by the signal.
[[noreturn]] void end_the_unheeded_run() noexcept {
  client::ProtocolConnection::let_go_of_every_session();
  {
    // The guard is not ended meanwhile: its end waits for the decision to be taken back.
    std::lock_guard lock(g_guard_mutex);
    try {
      if (g_close_run) g_close_run();
    } catch (...) {
      // The record is lost; the end goes on.
    }
  }
  platform::restore_terminal_modes();
  exit_as_interrupted();
}

/// Whether the net goes on watching: while a command's work runs. Else it is no longer there
/// (the next guard starts another).
bool net_goes_on() {
  std::lock_guard lock(g_guard_mutex);
  if (client::command_work_running()) return true;
  g_watching = false;
  return false;
}

/// The safety net: a command whose stop is not heeded is ended (`end_the_unheeded_run`). The
/// decision is taken in one step with the start of any put-back or wind-down (none may be
/// open, and none begins while it stands), then the net looks again: a put-back that came and
/// went meanwhile gave the command a new bound, and a command that let its devices go is
/// heeding the stop; the net then stands down and the work that waited goes on.
asio::awaitable<void> end_an_unheeded_stop() {
  const Result<void, std::error_code> stopped = co_await wait_readable(g_stop_fd, {});
  if (!stopped) co_return;
  asio::steady_timer look(co_await asio::this_coro::executor);
  while (net_goes_on()) {
    if (stop_unheeded() && client::decide_forced_end()) {
      if (stop_unheeded()) end_the_unheeded_run();
      client::stand_down_forced_end();
    }
    look.expires_after(kLook);
    std::error_code ec;
    co_await look.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

/// One wait's slot among `g_further`, with a descriptor of its own, while it lives.
class FurtherWait {
 public:
  FurtherWait() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
      error_ = std::error_code(errno, std::system_category());
      return;
    }
    for (FurtherSlot& slot : g_further) {
      int free = -1;
      if (slot.fd.compare_exchange_strong(free, fd)) {
        slot_ = &slot;
        fd_ = fd;
        return;
      }
    }
    ::close(fd);
    error_ = std::make_error_code(std::errc::too_many_files_open);
  }
  ~FurtherWait() {
    if (slot_ == nullptr) return;
    slot_->fd.store(-1);
    while (slot_->busy.load() != 0) {
    }
    ::close(fd_);
  }
  FurtherWait(const FurtherWait&) = delete;
  FurtherWait& operator=(const FurtherWait&) = delete;

  int fd() const { return fd_; }
  const std::error_code& error() const { return error_; }

 private:
  FurtherSlot* slot_ = nullptr;
  int fd_ = -1;
  std::error_code error_;
};

}  // namespace

asio::awaitable<void> wait_until_dropped() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  std::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

int stop_wake_fd() noexcept {
  try {
    catch_stop_signals();
  } catch (...) {
    return -1;
  }
  return g_stop_fd;
}

StopGuard::StopGuard(const asio::any_io_executor& executor, std::function<void()> close_run) {
  catch_stop_signals();
  std::lock_guard lock(g_guard_mutex);
  g_close_run = std::move(close_run);
  client::mark_command_work(true);
  if (g_watching) return;
  g_watching = true;
  asio::co_spawn(executor, end_an_unheeded_stop(), asio::detached);
}

StopGuard::~StopGuard() {
  // Waits, while the net has decided, for it to end the process or stand down.
  client::mark_command_work(false);
  std::lock_guard lock(g_guard_mutex);
  g_close_run = nullptr;
}

bool interrupted() noexcept { return g_interrupted.load(); }

int stop_signal() noexcept { return g_stop_signal.load(); }

unsigned interrupted_exit_code() noexcept {
  const int number = stop_signal();
  if (number == SIGTERM || number == SIGHUP) return 128u + static_cast<unsigned>(number);
  return 130u;
}

void request_leave_quickly() noexcept { g_leave_quickly.store(true); }

bool leave_quickly() noexcept { return g_leave_quickly.load(std::memory_order_relaxed); }

asio::awaitable<Result<void, std::error_code>> ctrl_c_listener(
    std::function<void()> on_registered) {
  catch_stop_signals();
  if (interrupted()) co_return Result<void, std::error_code>{};
  co_return co_await wait_readable(g_stop_fd, on_registered);
}

asio::awaitable<Result<void, std::error_code>> second_ctrl_c_listener(
    std::function<void()> on_registered) {
  catch_stop_signals();
  if (g_second_ctrl_c.load()) co_return Result<void, std::error_code>{};
  co_return co_await wait_readable(g_second_fd, on_registered);
}

std::uint64_t further_stops() noexcept { return g_further_stops.load(); }

asio::awaitable<Result<void, std::error_code>> further_stop_listener(
    std::uint64_t heard, std::function<void()> on_registered) {
  catch_stop_signals();
  for (;;) {
    // The wait is in place before the look: a signal between the two is in both.
    const FurtherWait wait;
    if (wait.error()) co_return fail(wait.error());
    if (further_stops() > heard) co_return Result<void, std::error_code>{};
    const Result<void, std::error_code> woke = co_await wait_readable(wait.fd(), on_registered);
    if (!woke) co_return woke;
    // A wake by a signal already heard (its handler, on another thread, reached this wait's
    // descriptor after the count was read) is no further one: the wait begins again.
    if (further_stops() > heard) co_return woke;
    on_registered = nullptr;
  }
}

asio::awaitable<void> ctrl_c_listener_or_never(std::function<void()> on_registered) {
  const Result<void, std::error_code> listened = co_await ctrl_c_listener(std::move(on_registered));
  if (listened) co_return;
  co_await wait_until_dropped();
}

asio::awaitable<void> termination_listener_or_never(std::function<void()> on_registered) {
  const Result<void, std::error_code> listened = co_await ctrl_c_listener(std::move(on_registered));
  if (listened && stop_signal() != SIGINT) co_return;
  co_await wait_until_dropped();
}

void exit_as_interrupted() noexcept {
  std::fflush(stdout);
  std::fflush(stderr);
  // The process ends by the signal that stopped it, so that the shell or supervisor sees that
  // signal (130, 143, 129 in a shell); where that signal cannot end it (a parent's setup
  // ignores it), by the same code.
  const unsigned code = interrupted_exit_code();
  end_by_signal(code == 130 ? SIGINT : static_cast<int>(code - 128));
}

int exit_with_code(unsigned code) noexcept {
  if (code == 130 || (interrupted() && code == interrupted_exit_code())) exit_as_interrupted();
  if (code > 255) return 1;
  return static_cast<int>(code);
}

}  // namespace ovix::cli

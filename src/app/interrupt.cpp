#include "app/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/stop_deadline.hpp"

namespace ovix::cli {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_leave_quickly{false};
std::atomic<int> g_stop_signal{0};
/// The command's stop listeners registered now.
std::atomic<int> g_listeners{0};
/// The command's own work is over (its `StopGuard` has ended): the run is ending.
std::atomic<bool> g_ending{false};

/// The signals that stop a command.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// A stop: the first signal is the one the exit code tells, the flag is set and, from here on,
/// what the command still asks its devices waits for a bounded time only. A second call (a
/// listener and the watch below hear the same signal) changes nothing.
void take_stop(int number) noexcept {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, number);
  g_interrupted.exchange(true);
  client::begin_stop_deadline();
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

/// How long a command may go on after a stop that no listener of its heard, outside a put-back:
/// past the stop's bound of its devices, with room for a slow machine. A command still running
/// then does not heed the stop, and the process ends by the signal.
constexpr std::chrono::milliseconds kUnheardStopLimit{2500};
/// How often a put-back that holds off that end is looked at.
constexpr std::chrono::milliseconds kPutBackLook{100};

/// Keeps SIGINT, SIGTERM and SIGHUP caught from the first `StopGuard` to the exit. asio gives a
/// signal back to its default action once no set holds it; this set always does, so the
/// listeners that come and go never leave a moment in which a stop ends the process unseen.
/// Never destroyed: the process ends without its static destructors, and the main runtime,
/// whose executor it waits on, is never destroyed either.
class Watch {
 public:
  explicit Watch(const asio::any_io_executor& executor) : signals_(executor), unheard_(executor) {
    std::error_code ec;
    for (int number : kStopSignals) signals_.add(number, ec);
    wait();
  }

 private:
  void wait() {
    signals_.async_wait([this](const std::error_code& ec, int number) {
      if (ec) return;
      on_stop_signal(number);
      wait();
    });
  }

  /// A listener of the command hears the signal as well and stops the command; without one, a
  /// stop that comes while the process may hold a session on a device, or once the command's
  /// work is over, still lets the command close what it holds and the run end, bounded as
  /// every stop is. Any other stop ends the process at once, as it would without the watch:
  /// the command has nothing to let go and no listener to stop it.
  void on_stop_signal(int number) {
    if (g_interrupted.load()) return;  // stopping already: the cleanup goes on
    const bool heard = g_listeners.load() != 0;
    if (!heard && !g_ending.load() && client::device_holds() == 0) end_by_signal(number);
    take_stop(number);
    if (!heard && !g_ending.load()) end_unless_done(kUnheardStopLimit);
  }

  /// Ends the process by its stop signal `after` from now, unless the command's work is over
  /// by then; a put-back under way holds that off until it ends.
  void end_unless_done(std::chrono::milliseconds after) {
    unheard_.expires_after(after);
    unheard_.async_wait([this](const std::error_code& ec) {
      if (ec || g_ending.load()) return;
      if (!client::stop_begun()) {
        end_unless_done(kPutBackLook);
        return;
      }
      end_by_signal(g_stop_signal.load());
    });
  }

  asio::signal_set signals_;
  asio::steady_timer unheard_;
};

std::mutex g_watch_mutex;
Watch* g_watch = nullptr;

/// A stop once the runtime no longer runs the watch's handler: taken as any stop in the
/// ending is. Only touches lock-free atomics and the clock.
void on_stop_signal_at_exit(int number) {
  if (!g_interrupted.load()) take_stop(number);
}

/// Counts one registered listener while it lives.
struct Listening {
  Listening() noexcept { g_listeners.fetch_add(1); }
  ~Listening() { g_listeners.fetch_sub(1); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
};

}  // namespace

StopGuard::StopGuard(const asio::any_io_executor& executor) {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch == nullptr) g_watch = new Watch(executor);
  g_ending.store(false);
}

StopGuard::~StopGuard() { g_ending.store(true); }

void keep_stop_signals_until_exit() noexcept {
  std::lock_guard lock(g_watch_mutex);
  if (g_watch == nullptr) return;  // no command ran: the signals keep their default action
  g_ending.store(true);
  // Put over the watch's handler while the watch still holds the signals: asio never gives
  // them back to their default action, and there is no moment between the two.
  struct sigaction action {};
  action.sa_handler = on_stop_signal_at_exit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kStopSignals) ::sigaction(number, &action, nullptr);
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

namespace {

asio::awaitable<Result<void, std::error_code>> listen_for_signals(
    std::vector<int> numbers, std::function<void()> on_registered, bool set_flag) {
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  std::error_code ec;
  for (int number : numbers) {
    signals.add(number, ec);
    if (ec) co_return fail(ec);
  }
  const Listening listening;
  if (on_registered) on_registered();
  const int number = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec);
  if (set_flag) take_stop(number);
  signals.clear(ec);
  co_return Result<void, std::error_code>{};
}

asio::awaitable<Result<void, std::error_code>> listen_for_stop(std::function<void()> on_registered,
                                                               bool set_flag) {
  std::vector<int> numbers(std::begin(kStopSignals), std::end(kStopSignals));
  return listen_for_signals(std::move(numbers), std::move(on_registered), set_flag);
}

asio::awaitable<Result<void, std::error_code>> listen_for_ctrl_c(
    std::function<void()> on_registered, bool set_flag) {
  return listen_for_signals({SIGINT}, std::move(on_registered), set_flag);
}

asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  std::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<Result<void, std::error_code>> ctrl_c_listener(
    std::function<void()> on_registered) {
  return listen_for_stop(std::move(on_registered), true);
}

asio::awaitable<Result<void, std::error_code>> second_ctrl_c_listener(
    std::function<void()> on_registered) {
  return listen_for_ctrl_c(std::move(on_registered), false);
}

asio::awaitable<void> ctrl_c_listener_or_never(std::function<void()> on_registered) {
  const Result<void, std::error_code> listened =
      co_await listen_for_stop(std::move(on_registered), true);
  if (listened) co_return;
  co_await wait_forever();
}

asio::awaitable<void> termination_listener_or_never(std::function<void()> on_registered) {
  std::vector<int> numbers{SIGTERM, SIGHUP};  // named: GCC 12 cannot build it in the operand
  const Result<void, std::error_code> listened =
      co_await listen_for_signals(std::move(numbers), std::move(on_registered), true);
  if (listened) co_return;
  co_await wait_forever();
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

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

/// The signals that stop a command.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

/// Keeps the stop signals caught once a command has begun to stop, so that a further one waits
/// for the command's own clean-up instead of ending the process by its default action. It lives
/// on the executor that `StopGuard` names, from the first stop to the guard's end.
struct Guard {
  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;
  std::unique_ptr<asio::signal_set> signals;
};

Guard& guard() {
  static Guard g;
  return g;
}

/// Does nothing: see `keep_stop_signals_harmless`.
void ignore_stop_signal(int /*number*/) {}

/// Once the command has stopped, a further stop signal neither cuts the end of the run short
/// (its operation log's closing record, its usage event, the shut-down, all bounded) nor ends
/// the process by another signal than the one that stopped it. A handler that does nothing
/// rather than SIG_IGN: a program started from here still gets the default actions.
void keep_stop_signals_harmless() {
  struct sigaction action {};
  action.sa_handler = ignore_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kStopSignals) ::sigaction(number, &action, nullptr);
}

void hold_stop_signals() {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  if (!g.executor || g.signals) return;
  g.signals = std::make_unique<asio::signal_set>(*g.executor);
  std::error_code ec;
  for (int number : kStopSignals) g.signals->add(number, ec);
}

}  // namespace

StopGuard::StopGuard(asio::any_io_executor executor) {
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  g.executor = std::move(executor);
}

StopGuard::~StopGuard() {
  Guard& g = guard();
  std::unique_ptr<asio::signal_set> signals;
  {
    std::lock_guard lock(g.mutex);
    g.executor.reset();
    signals = std::move(g.signals);
  }
  if (signals) {
    signals.reset();  // asio puts the default actions back
    keep_stop_signals_harmless();
  }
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
  if (on_registered) on_registered();
  const int number = co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec);
  if (set_flag) {
    // Caught before this listener lets go of them: no moment in which a further stop signal
    // takes its default action while the command stops.
    hold_stop_signals();
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, number);
    g_interrupted.exchange(true);
    // From here the command's cleanup waits for its devices for a bounded time only.
    client::begin_stop_deadline();
  }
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
  // signal (130, 143, 129 in a shell).
  const unsigned code = interrupted_exit_code();
  const int number = code == 130 ? SIGINT : static_cast<int>(code - 128);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(number, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  // Only reached when the signal could not end the process (it is ignored by a parent's setup).
  ::_exit(static_cast<int>(code));
}

int exit_with_code(unsigned code) noexcept {
  if (code == 130 || (interrupted() && code == interrupted_exit_code())) exit_as_interrupted();
  if (code > 255) return 1;
  return static_cast<int>(code);
}

}  // namespace ovix::cli

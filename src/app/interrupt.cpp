#include "app/interrupt.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/stop_deadline.hpp"

namespace ovix::cli {
namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_leave_quickly{false};

}  // namespace

bool interrupted() noexcept { return g_interrupted.load(); }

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
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec);
  signals.clear(ec);
  if (set_flag) {
    g_interrupted.exchange(true);
    // From here the command's cleanup waits for its devices for a bounded time only.
    client::begin_stop_deadline();
  }
  co_return Result<void, std::error_code>{};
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
  return listen_for_ctrl_c(std::move(on_registered), true);
}

asio::awaitable<Result<void, std::error_code>> second_ctrl_c_listener(
    std::function<void()> on_registered) {
  return listen_for_ctrl_c(std::move(on_registered), false);
}

asio::awaitable<void> ctrl_c_listener_or_never(std::function<void()> on_registered) {
  const Result<void, std::error_code> listened =
      co_await listen_for_ctrl_c(std::move(on_registered), true);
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
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  // Only reached when SIGINT could not end the process (it is ignored by a parent's setup).
  ::_exit(130);
}

int exit_with_code(unsigned code) noexcept {
  if (code == 130) exit_as_interrupted();
  if (code > 255) return 1;
  return static_cast<int>(code);
}

}  // namespace ovix::cli

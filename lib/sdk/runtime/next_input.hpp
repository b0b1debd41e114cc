#pragma once

// Waits of the SDK's asynchronous tasks: the hand diagnostics task's next input (queued items
// first, then the live channel) and the calibration recording run's wait for its worker's reply.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <variant>

#include "base/channel/broadcast.hpp"
#include "base/channel/cancellation.hpp"
#include "base/channel/error.hpp"
#include "base/channel/queue.hpp"
#include "base/result.hpp"
#include "sdk/error.hpp"

namespace ovix::sdk {

/// The inputs of a diagnostics task: those that arrived before it listened, oldest first, and
/// the live channel.
template <class T>
struct DiagnosticsInputSource {
  std::deque<T> queued;
  base::channel::BroadcastReceiver<T> live;
};

/// The next input: a queued one at once, else the next live message; a lagged receiver waits
/// on without a word, a closed channel is `Disconnected`. Cancelling the wait loses nothing.
template <class T>
asio::awaitable<Result<T, SdkError>> next_diagnostics_input(DiagnosticsInputSource<T>& source) {
  if (!source.queued.empty()) {
    T item = std::move(source.queued.front());
    source.queued.pop_front();
    co_return item;
  }
  for (;;) {
    auto received = co_await source.live.async_recv();
    if (received) co_return std::move(*received);
    if (received.error().code == base::channel::ChannelErrc::Lagged) continue;
    co_return fail(SdkError::disconnected());
  }
}

/// How the wait for the calibration recording worker ended.
struct WorkerCancelled {};
template <class Reply>
using WorkerReplyOutcome = std::variant<WorkerCancelled, Reply, std::string>;

/// Waits for the worker's reply on its synchronous channel without tying up the runtime:
/// looks every 5 ms, the cancellation token first; gives up after `timeout`.
template <class Reply>
asio::awaitable<WorkerReplyOutcome<Reply>> await_calibration_worker_reply(
    base::channel::CancellationToken cancel, base::channel::QueueReceiver<Reply>& replies,
    std::chrono::milliseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (cancel.is_cancelled()) co_return WorkerCancelled{};
    if (!deadline) deadline = std::chrono::steady_clock::now() + timeout;
    auto reply = replies.try_recv();
    if (reply) co_return std::move(*reply);
    if (reply.error().code == base::channel::ChannelErrc::Closed) {
      co_return std::string("calibration recording worker stopped before replying");
    }
    if (std::chrono::steady_clock::now() >= *deadline) {
      co_return "calibration recording worker timed out after " + std::to_string(timeout.count()) +
          " ms";
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace ovix::sdk

#pragma once

// Synchronous device work that a background task can stop waiting for. Unlike `run_blocking`
// (sdk/device/blocking_bodies.hpp), whose task resumes only once the body has returned, a job
// started here delivers its result through a one-shot channel: the task races that channel against
// its cancellation signal, and a job that outlives the wait runs on with its result dropped.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/channel/cancellation.hpp"
#include "base/channel/oneshot.hpp"
#include "base/exception_text.hpp"
#include "base/result.hpp"
#include "base/thread_name.hpp"

namespace ovix::sdk {

/// What a job hands back: the body's value, or the description of how the job itself failed
/// (an exception that left the body).
template <class T>
using JobResult = Result<T, std::string>;

/// Runs `body` on a thread of its own; the receiver gets the body's value or the text of the
/// exception that ended it. The thread owns `body` and drops its captures when it ends.
template <class T>
base::channel::OneshotReceiver<JobResult<T>> start_blocking_job(std::function<T()> body) {
  auto [tx, rx] = base::channel::make_oneshot<JobResult<T>>();
  std::thread([body = std::move(body), tx = std::move(tx)]() mutable {
    base::name_this_thread("sdk-blocking-job");
    std::optional<JobResult<T>> out;
    try {
      out.emplace(body());
    } catch (...) {
      out.emplace(fail(base::exception_text(std::current_exception())));
    }
    body = nullptr;
    (void)tx.send(std::move(*out));  // a receiver that stopped waiting drops the result
  }).detach();
  return std::move(rx);
}

/// Runs `body` on a thread of its own and waits for it, with no way to stop waiting: the body's
/// value, or how the job itself failed.
template <class T>
asio::awaitable<JobResult<T>> await_blocking_job(std::function<T()> body) {
  auto job = start_blocking_job(std::move(body));
  auto got = co_await job.async_recv(asio::use_awaitable);
  if (!got) co_return JobResult<T>(fail(std::string("the task ended without a result")));
  co_return std::move(*got);
}

/// Waits for the job or the cancellation signal, looking at the signal first when both are
/// ready: none when cancelled, otherwise the job's result. Awaited on a strand or a runtime of
/// one thread (a `BackgroundTask`'s strand): the two waits race.
template <class T>
asio::awaitable<std::optional<JobResult<T>>> await_job(
    base::channel::OneshotReceiver<JobResult<T>>& job,
    const base::channel::CancellationToken& cancel) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto next = co_await (cancel.async_wait() || job.async_recv());
  if (next.index() == 0 || cancel.is_cancelled()) co_return std::nullopt;
  auto& received = std::get<1>(next);
  if (!received) co_return JobResult<T>(fail(std::string("the job ended without a result")));
  co_return std::move(*received);
}

}  // namespace ovix::sdk

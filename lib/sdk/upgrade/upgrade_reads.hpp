#pragma once

// A typed GET of the firmware procedures: run on a thread of its own and awaited, optionally
// bounded; the reason is kept when it gives nothing.

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sdk/device/ovix_device.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::sdk {

/// How a procedure's GET ended when it gave no value.
enum class ReadFailure : std::uint8_t { None, TaskFailed, ReadFailed, Late };

/// The outcome of `read_on_thread`: the value, or why there is none.
template <class T>
struct ThreadRead {
  std::optional<T> value;
  ReadFailure failure = ReadFailure::None;
  std::string why;  ///< the read's error text, "background task failed" or "no answer within {}ms"
  std::optional<SdkError> error;  ///< the read's own error (ReadFailed only)
};

/// GET `path` as a T on a thread of its own; with `limit`, a read that takes longer gives
/// `Late` (the thread finishes on its own).
template <class T>
asio::awaitable<ThreadRead<T>> read_on_thread(
    const OvixDevice& device, std::string path,
    std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  using namespace asio::experimental::awaitable_operators;
  std::function<Result<T, SdkError>()> body = [device, path] { return device.get<T>(path); };
  auto job = start_blocking_job<Result<T, SdkError>>(std::move(body));
  ThreadRead<T> out;
  auto take = [&out](auto& received) {
    if (!received || !*received) {
      out.failure = ReadFailure::TaskFailed;
      out.why = "background task failed";
    } else if (!**received) {
      out.failure = ReadFailure::ReadFailed;
      out.why = (*received)->error().message();
      out.error = (*received)->error();
    } else {
      out.value = std::move(***received);
    }
  };
  if (limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    // On the action's strand (see `ExecuteBuilder::run`).
    auto next = co_await (job.async_recv() ||
                          timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (next.index() != 0) {
      out.failure = ReadFailure::Late;
      out.why = fmt::format("no answer within {}ms", limit->count());
      co_return out;
    }
    take(std::get<0>(next));
  } else {
    auto received = co_await job.async_recv();
    take(received);
  }
  co_return out;
}

}  // namespace ovix::sdk

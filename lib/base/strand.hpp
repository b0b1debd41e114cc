#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace ovix::base {

/// A new strand over `executor`. A strand over a plain io_context executor fits inside
/// `any_io_executor`; one over an `any_io_executor` does not, and then every copy the task's
/// operations make of their executor allocates: the io_context's own executor is taken out first.
inline asio::any_io_executor strand_over(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

/// Runs `task` on a strand of its own over the caller's executor, and with it every coroutine
/// the task starts on its own executor (the branches of its races, `a || b`): the branch that
/// wins a race cancels the others from the strand, never from another thread of the executor
/// while they run there (cancellation slots are not thread-safe). Work the task hands to another
/// executor (a blocking pool, a connection's runtime) still runs beside it; a task that blocks
/// its thread holds the strand meanwhile.
template <class T>
asio::awaitable<T> run_on_own_strand(asio::awaitable<T> task) {
  const auto strand = strand_over(co_await asio::this_coro::executor);
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto spawned = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  T result = co_await std::move(spawned);
  co_return result;
}

}  // namespace ovix::base

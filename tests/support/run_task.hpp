#pragma once

// Runs one coroutine to its end on an io_context of its own, for tests of awaitable code.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <utility>

#include "client/blocking_work.hpp"

namespace ovix::test {

template <class T>
T run_task(asio::awaitable<T> task) {
  return client::run_to_completion(std::move(task));
}

/// Runs the coroutine `body(io)` on a strand of a fresh io_context (as the message actor runs its
/// work) until the context runs out of work; returns the coroutine's result.
template <class F>
auto run_on_context(F body) {
  asio::io_context io;
  auto future = asio::co_spawn(asio::make_strand(io), body(io), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace ovix::test

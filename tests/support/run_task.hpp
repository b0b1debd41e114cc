#pragma once

// Runs one coroutine to its end on an io_context of its own, for tests of awaitable code.

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace ovix::test {

template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace ovix::test

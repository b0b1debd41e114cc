#pragma once

// Runs one coroutine to its end on an io_context of its own, for tests of awaitable code.

#include <utility>

#include "client/blocking_work.hpp"

namespace ovix::test {

template <class T>
T run_task(asio::awaitable<T> task) {
  return client::run_to_completion(std::move(task));
}

}  // namespace ovix::test

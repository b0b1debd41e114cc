#pragma once

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/runtime.hpp"

namespace ovix::client {

/// Runs an asynchronous client operation to completion for a synchronous caller: outside any
/// runtime on `rt`; on a worker of a multi-threaded runtime by blocking that worker in place;
/// on a single-threaded runtime it refuses with `CurrentThreadRuntimeNotSupported` (the
/// operation is never started). When `rt` stops before the operation ends: `Disconnected`.
template <class T>
Result<T, ClientError> run_blocking_request(Runtime& rt,
                                            asio::awaitable<Result<T, ClientError>> op) {
  Runtime* here = Runtime::current();
  if (here != nullptr && !here->multi_threaded()) {
    return fail(ClientError::current_thread_runtime_not_supported());
  }
  try {
    return block_on(rt, std::move(op));
  } catch (const RuntimeStopped&) {
    return fail(ClientError::disconnected());
  }
}

}  // namespace ovix::client

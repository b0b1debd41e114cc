#pragma once

// Awaiting synchronous work without holding a worker, and running an awaitable to its end
// from a thread that is not a runtime's.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/thread_name.hpp"
#include "client/runtime.hpp"

namespace ovix::client {

/// Runs `body` on a thread of its own and resumes the awaiting task with its result; an
/// exception that leaves the body is rethrown in the task. The body's captures are dropped
/// before the task resumes. A task of a runtime may be let go of, with its runtime, while the
/// body runs: the thread keeps the runtime's context until it no longer touches it.
template <class T>
asio::awaitable<T> run_blocking(std::function<T()> body) {
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, std::optional<T>)>(
      [](auto handler, std::function<T()> work) {
        auto executor = asio::get_associated_executor(handler);
        std::shared_ptr<asio::io_context> context;
        if (Runtime* here = Runtime::current();
            here != nullptr && &asio::query(executor, asio::execution::context) ==
                                   static_cast<asio::execution_context*>(&here->context())) {
          context = here->shared_context();
        }
        using Guard = decltype(asio::make_work_guard(executor));
        using Handler = decltype(handler);
        // Members are destroyed in reverse order: the context last, after the guard and handler.
        struct Helper {
          std::shared_ptr<asio::io_context> context;
          Guard guard;
          std::function<T()> work;
          Handler handler;
        };
        std::thread([helper = Helper{std::move(context), asio::make_work_guard(executor),
                                     std::move(work), std::move(handler)}]() mutable {
          base::name_this_thread("client-blocking");
          std::exception_ptr failure;
          std::optional<T> value;
          try {
            value.emplace(helper.work());
          } catch (...) {
            failure = std::current_exception();
          }
          helper.work = nullptr;  // the captures go before the task resumes
          asio::dispatch(helper.guard.get_executor(), [handler = std::move(helper.handler), failure,
                                                       value = std::move(value)]() mutable {
            std::move(handler)(failure, std::move(value));
          });
        }).detach();
      },
      asio::use_awaitable, std::move(body));
  co_return std::move(*result);
}

/// Runs `op` to its end on `here`, run by the calling thread, and returns its result (an
/// exception of `op` is rethrown): for an operation whose sockets were made on `here`.
template <class T>
T run_to_completion(asio::io_context& here, asio::awaitable<T> op) {
  auto done = asio::co_spawn(here, std::move(op), asio::use_future);
  here.run();
  return done.get();
}

/// Runs `op` to its end on an io_context of the calling thread and returns its result (an
/// exception of `op` is rethrown). The blocking form of an awaitable operation: the calling
/// thread is held for the whole operation, so never call it where that thread is needed to
/// complete the operation.
template <class T>
T run_to_completion(asio::awaitable<T> op) {
  asio::io_context here;
  return run_to_completion(here, std::move(op));
}

}  // namespace ovix::client

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace ovix::client {

/// An asynchronous runtime: one io_context run by a fixed set of named worker threads.
/// A runtime with one worker is "single-threaded": synchronous client calls made on its
/// worker are refused, because they would block the only thread that can complete them.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  /// Starts `workers` (at least 1) threads named `name` (cut to 15 characters).
  static std::shared_ptr<Runtime> create(std::string name, unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  unsigned workers() const { return workers_; }
  bool multi_threaded() const { return workers_ > 1; }
  /// Stops the workers and joins them (a worker that stops its own runtime is detached).
  /// Handlers not yet run are dropped: a task still parked on one of our channels then stays
  /// parked for good, with everything it holds. Tell tasks to end and join them first (see
  /// `JoinHandle`, `MessageManager::stop`).
  void shutdown();

  /// The runtime whose worker is the calling thread, or nullptr outside any runtime.
  static Runtime* current();

 private:
  Runtime(std::string name, unsigned workers);
  std::string name_;
  unsigned workers_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

/// The process-wide runtime used when a stream publish has to go through the message layer
/// from a thread outside any runtime. Built on first use and kept for the life of the process;
/// a failure to build it ends the process through the crash handler.
Runtime& fallback_runtime();

/// Wall-clock microseconds since 1970-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t unix_time_us();
/// Wall-clock milliseconds since 1970-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t unix_time_ms();

namespace internal {
/// Keeps the runtime `rt` served while the calling thread, one of its workers, blocks: a
/// helper thread runs the runtime's handlers until `done` is set.
class BlockInPlace {
 public:
  explicit BlockInPlace(Runtime* rt);
  ~BlockInPlace();
  BlockInPlace(const BlockInPlace&) = delete;
  BlockInPlace& operator=(const BlockInPlace&) = delete;

 private:
  Runtime* rt_;
  std::atomic<bool> done_{false};
  std::thread helper_;
};
}  // namespace internal

/// Runs `op` to completion on `rt` and blocks the calling thread until it finishes. Callers
/// first check that they are not on a single-threaded runtime (see `run_blocking_request`).
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> op) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  // On a strand of its own: an operation that races a reply against a timer (`||`) delivers
  // cancellations through slots that are not thread-safe, so its parts must never run on two
  // workers at once.
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [op = std::move(op), &promise]() mutable -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            promise.set_value();
          } else {
            promise.set_value(co_await std::move(op));
          }
        } catch (...) {
          promise.set_exception(std::current_exception());
        }
      },
      asio::detached);
  Runtime* here = Runtime::current();
  if (here != nullptr) {
    // A worker that blocks hands its place to a helper, so its runtime keeps all its workers.
    internal::BlockInPlace keep_serving(here);
    return future.get();
  }
  return future.get();
}

}  // namespace ovix::client

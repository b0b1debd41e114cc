#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace ovix::client {

/// The CPUs the calling process may run on (its affinity mask); the machine's count when the
/// mask cannot be read. At least 1.
unsigned usable_cpu_count() noexcept;

/// Workers of a process-wide pool that wants at most `most`: the CPUs the process may use,
/// at least 2 (a pool task that blocks never holds the only worker) and at most `most`.
unsigned pool_workers(unsigned most) noexcept;

/// An asynchronous runtime: one io_context run by a fixed set of named worker threads.
/// A runtime with one worker is "single-threaded": synchronous client calls made on its
/// worker are refused, because they would block the only thread that can complete them;
/// unless it was made `Blocking::ServedInPlace`, whose worker that blocks hands its place to a
/// helper thread (as every worker of a multi-threaded runtime does).
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  enum class Blocking : std::uint8_t { RefusedOnOneWorker, ServedInPlace };
  /// Starts `workers` (at least 1) threads named `name` (cut to 15 characters).
  static std::shared_ptr<Runtime> create(std::string name, unsigned workers,
                                         Blocking blocking = Blocking::RefusedOnOneWorker);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }
  asio::io_context::executor_type executor() { return context_->get_executor(); }
  /// The context, kept by its holder past the runtime's end: for a thread of its own that may
  /// still touch it (through a work guard, a dispatch) once the runtime has been let go.
  std::shared_ptr<asio::io_context> shared_context() const { return context_; }
  unsigned workers() const { return workers_; }
  /// Whether a worker may block in a synchronous call: more than one worker, or one that is
  /// served in place.
  bool multi_threaded() const { return workers_ > 1 || blocking_ == Blocking::ServedInPlace; }
  /// Stops the workers and joins them. Handlers not yet run are dropped: a task still parked
  /// on one of our channels then stays parked for good, with everything it holds. Tell tasks
  /// to end and join them first (see `JoinHandle`, `MessageManager::stop`). Called on one of
  /// this runtime's own threads it only stops the workers and returns; a helper thread joins
  /// them, so the context is never destroyed under the thread that runs it.
  void shutdown();
  /// True once `shutdown` has begun: nothing more runs on this runtime.
  bool is_shut_down() const { return stopped_.load(std::memory_order_acquire); }

  /// One thread blocked until an operation on this runtime ends: woken by the operation's end
  /// (`finish`) or by the runtime's shutdown (`stop`), never by a timer. Shared by the waiter
  /// and the operation, so that either may be the last to let go of it.
  struct BlockedWait {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;  ///< guarded by `mutex`
    bool stopped = false;   ///< guarded by `mutex`

    void finish();
    void stop();
  };
  /// Has `wait` stopped by the shutdown until `unwatch`; false, and nothing kept, when the
  /// shutdown has begun already.
  bool watch(BlockedWait& wait);
  void unwatch(BlockedWait& wait);

  /// The runtime whose worker is the calling thread, or nullptr outside any runtime.
  static Runtime* current();

 private:
  Runtime(std::string name, unsigned workers, Blocking blocking);
  void join_workers();
  std::string name_;
  unsigned workers_;
  Blocking blocking_;
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;  ///< one joiner at a time
  std::atomic<bool> stopped_{false};
  void stop_blocked();
  std::mutex blocked_mutex_;
  std::vector<BlockedWait*> blocked_;  ///< the watched waits; guarded by `blocked_mutex_`
};

/// The process-wide runtime used when a stream publish has to go through the message layer
/// from a thread outside any runtime. Built on first use and kept for the life of the process;
/// a failure to build it ends the process through the crash handler.
Runtime& fallback_runtime();
/// The same runtime as a shared handle.
std::shared_ptr<Runtime> fallback_runtime_handle();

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
  std::atomic<bool> exited_{false};
  std::thread helper_;
};
}  // namespace internal

/// Thrown by `block_on` when the runtime stops before the operation has finished.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("runtime stopped before the operation finished") {}
};

/// Runs `op` to completion on `rt` and blocks the calling thread until it finishes. Callers
/// first check that they are not on a single-threaded runtime (see `run_blocking_request`).
/// Throws `RuntimeStopped` when `rt` is shut down first, instead of waiting for good.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> op) {
  // Held until we return: the operation may let go of the runtime's last other holder while
  // this thread still holds its strand and its wait.
  const std::shared_ptr<Runtime> keep = rt.weak_from_this().lock();
  if (!keep || rt.is_shut_down()) throw RuntimeStopped();
  // Shared with the operation: a stopped runtime may free it long after we have returned.
  auto promise = std::make_shared<std::promise<T>>();
  auto blocked = std::make_shared<Runtime::BlockedWait>();
  std::future<T> future = promise->get_future();
  if (!rt.watch(*blocked)) throw RuntimeStopped();
  struct Unwatch {
    Runtime& rt;
    Runtime::BlockedWait& wait;
    ~Unwatch() { rt.unwatch(wait); }
  } const unwatch{rt, *blocked};
  // On a strand of its own: an operation that races a reply against a timer (`||`) delivers
  // cancellations through slots that are not thread-safe, so its parts must never run on two
  // workers at once.
  asio::co_spawn(
      asio::make_strand(rt.executor()),
      [op = std::move(op), promise, blocked]() mutable -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(op));
          }
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
        blocked->finish();
      },
      asio::detached);
  const auto wait = [&] {
    {
      std::unique_lock lock(blocked->mutex);
      blocked->changed.wait(lock, [&] { return blocked->finished || blocked->stopped; });
      // Shut down first. A worker may still be finishing the operation: give it a moment,
      // then give up.
      if (!blocked->changed.wait_for(lock, std::chrono::milliseconds(50),
                                     [&] { return blocked->finished; })) {
        throw RuntimeStopped();
      }
    }
    return future.get();
  };
  Runtime* here = Runtime::current();
  if (here != nullptr) {
    // A worker that blocks hands its place to a helper, so its runtime keeps all its workers.
    internal::BlockInPlace keep_serving(here);
    return wait();
  }
  return wait();
}

}  // namespace ovix::client

#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ovix::cli {

/// The main async runtime: one io_context and, once a command needs them, its worker threads
/// (never fewer than two, since a synchronous SDK call blocks the worker it runs on), and a
/// pool for blocking work. Until `start_workers`, the thread in `block_on` runs the context
/// alone, so runs that end in parsing (--version, help, usage errors, completions) start no
/// thread at all.
class Runtime {
 public:
  /// Prepares the context; starts no thread. `workers` is the count `start_workers` starts
  /// (at least two).
  explicit Runtime(unsigned workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  /// The pool for blocking work; created on first use.
  asio::thread_pool& blocking();
  /// Worker threads started so far (0 before `start_workers`).
  unsigned worker_count() const;

  /// Starts the worker threads; later calls do nothing. Throws std::system_error when a
  /// thread cannot be started (the threads started so far are stopped again).
  void start_workers();

  /// Runs `task` on the runtime and blocks the calling thread, which helps run the context,
  /// until the task completes; an exception escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) {
        failure = e;
      } else {
        value.emplace(std::move(v));
      }
      mark_done();
    });
    wait_done();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }

  /// Stops the workers and waits for them and for the blocking pool. With `quickly`, waits at
  /// most one second and returns false when something was still running then (the caller must
  /// end the process without destroying the runtime).
  bool shutdown(bool quickly);

  /// The runtime of this process's command-line run, while it exists; else null.
  static Runtime* current() noexcept;

 private:
  /// Called by `block_on`'s task when it completes, on whichever thread ran it.
  void mark_done();
  /// Runs the context on this thread until `mark_done`, or, once workers run it, sleeps until
  /// then. Throws std::runtime_error when the context stops first.
  void wait_done();

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  unsigned wanted_workers_;
  mutable std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::unique_ptr<asio::thread_pool> blocking_;
  bool stopped_ = false;
};

/// Starts the current runtime's workers (see `Runtime::start_workers`); does nothing when no
/// runtime exists.
void start_runtime_workers();

}  // namespace ovix::cli

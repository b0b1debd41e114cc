#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace ovix::cli {

/// The main async runtime: one io_context run by several worker threads (never fewer than two,
/// since a synchronous SDK call blocks the worker it runs on), and a pool for blocking work.
class Runtime {
 public:
  /// Starts `workers` threads (0: one per hardware thread, at least two). Throws
  /// std::system_error when a thread cannot be started.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  /// The pool for blocking work; created on first use.
  asio::thread_pool& blocking();
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  /// Runs `task` on the runtime and blocks the calling thread until it completes; an exception
  /// escaping the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  /// Stops the workers and waits for them and for the blocking pool. With `quickly`, waits at
  /// most one second and returns false when something was still running then (the caller must
  /// end the process without destroying the runtime).
  bool shutdown(bool quickly);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<asio::thread_pool> blocking_;
  bool stopped_ = false;
};

}  // namespace ovix::cli

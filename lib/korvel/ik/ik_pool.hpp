#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovix::korvel {

/// Five named worker threads ("korvel-ik-0" .. "korvel-ik-4") that run one task each per
/// call: `run(job)` calls job(k) on thread k and returns when all five have finished. A job
/// that throws fails that call only: once all five have finished, `run` rethrows the first
/// exception thrown, and the threads stay ready for the next call.
class IkPool {
 public:
  static constexpr std::size_t kThreads = 5;

  /// Starts the threads; throws std::system_error when one cannot be started (the threads
  /// already running are stopped first).
  IkPool();
  ~IkPool();
  IkPool(const IkPool&) = delete;
  IkPool& operator=(const IkPool&) = delete;

  void run(const std::function<void(std::size_t)>& job);

 private:
  void work(std::size_t index);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t generation_ = 0;
  std::size_t pending_ = 0;
  std::exception_ptr failure_;  ///< the first exception of the current call's jobs
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ovix::korvel

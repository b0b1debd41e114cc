#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovix::korvel {

/// Five named worker threads ("korvel-ik-0" .. "korvel-ik-4") that run one task each per
/// call: `run(job)` calls job(k) on thread k and returns when all five have finished. A job
/// that throws fails that call only: once all five have finished, `run` rethrows the first
/// exception thrown, and the threads stay ready for the next call. The call and its end are
/// handed over by futex waits on atomic words, never by a lock the threads share, so a call
/// wakes each thread once and the last thread to finish wakes the caller once.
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
  void stop();

  std::mutex call_;                                        ///< one call at a time
  const std::function<void(std::size_t)>* job_ = nullptr;  ///< published by `generation_`
  std::atomic<std::uint32_t> generation_{0};               ///< one more per call, and at the stop
  std::atomic<std::uint32_t> pending_{0};  ///< the current call's tasks not finished yet
  std::atomic<bool> stopping_{false};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;  ///< the first exception of the current call's jobs
  std::vector<std::thread> threads_;
};

}  // namespace ovix::korvel

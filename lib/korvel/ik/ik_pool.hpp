#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovix::korvel {

/// Five named worker threads ("korvel-ik-0" .. "korvel-ik-4") that run the five tasks of a
/// call: `run(job)` calls job(0) .. job(4), each once, on the pool's threads and returns when
/// all five have finished. A call rings the first `woken` threads only; each rung thread takes
/// the call's tasks one after the other, the lowest index not yet taken first, until none is
/// left, so the tasks spread over as many threads as were rung and the rest sleep on. A thread
/// sleeps on a futex word of its own, so ringing one wakes that one alone; the last task to
/// finish wakes the caller once. A job that throws fails that call only: once all five tasks
/// have finished, `run` rethrows the first exception thrown, and the pool stays ready for the
/// next call.
///
/// Why not one thread per task: a task of a hand's IK frame is about 20 us of work, while a
/// sleeping thread's wake-up and its return to sleep cost about as much CPU again (more on a
/// busy machine), so every thread rung beyond the first adds that cost and takes little off
/// the call's latency.
class IkPool {
 public:
  static constexpr std::size_t kThreads = 5;
  /// The threads a call rings unless told otherwise.
  static constexpr std::size_t kDefaultWoken = 1;

  /// Starts the threads; `woken` (clamped to 1 .. kThreads) is how many a call rings. Throws
  /// std::system_error when a thread cannot be started (the threads already running are
  /// stopped first).
  explicit IkPool(std::size_t woken = kDefaultWoken);
  ~IkPool();
  IkPool(const IkPool&) = delete;
  IkPool& operator=(const IkPool&) = delete;

  void run(const std::function<void(std::size_t)>& job);

 private:
  /// A thread's own futex word, on its own cache line: 1 when rung and not yet answered.
  struct alignas(64) Bell {
    std::atomic<std::uint32_t> rung{0};
  };

  void work(std::size_t index);
  void take_tasks();
  void stop();

  std::size_t woken_;
  std::mutex call_;                                        ///< one call at a time
  const std::function<void(std::size_t)>* job_ = nullptr;  ///< published by `next_`
  /// The current call's next task not taken; kThreads and above: none. A call publishes its
  /// job by storing 0 here, so a thread that takes a task sees the job of that task's call.
  alignas(64) std::atomic<std::uint32_t> next_{kThreads};
  alignas(64) std::atomic<std::uint32_t> pending_{0};  ///< the call's tasks not finished yet
  std::atomic<bool> stopping_{false};
  std::array<Bell, kThreads> bells_{};
  std::mutex failure_mutex_;
  std::exception_ptr failure_;  ///< the first exception of the current call's jobs
  std::vector<std::thread> threads_;
};

}  // namespace ovix::korvel

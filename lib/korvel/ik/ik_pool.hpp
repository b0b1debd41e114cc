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
/// call beside its caller: `run(job)` calls job(0) .. job(4), each once, and returns when all
/// five have finished. The call rings the first `rung` pool threads, then takes tasks itself;
/// each of them takes the call's tasks one after the other, the lowest index not yet taken
/// first, until none is left, so the tasks spread over the caller and the rung threads while the
/// rest sleep on. A thread sleeps on a futex word of its own, so ringing one wakes that one alone.
/// The caller sleeps only when a rung thread still runs a task after the caller found none left
/// to take; the last task to finish then wakes it. A job that throws fails that call only: once
/// all five tasks have finished, `run` rethrows the first exception thrown, and the pool stays
/// ready for the next call.
///
/// Why the caller works, and by default beside one thread: a task of a hand's IK frame is 15 to
/// 20 us of work, while a sleeping thread's wake-up and its return to sleep cost 40 to 80 us of
/// CPU on a virtual machine (more on a busy one). Handing a frame to one pool thread while the
/// caller waited paid that twice and took nothing off the call's latency. Each thread rung pays
/// it once for the tasks it takes off the caller. With none rung, a frame holds its caller (the
/// glove's handlers share one thread) for all five tasks, and where a frame is slow (a sanitized
/// build) the pose that tactile frames pair with went stale; one thread rung halves that.
class IkPool {
 public:
  static constexpr std::size_t kThreads = 5;
  /// The pool threads a call rings unless told otherwise: one, which works beside the caller.
  static constexpr std::size_t kDefaultRung = 1;

  /// Starts the threads; `rung` (at most kThreads) is how many a call rings to work beside its
  /// caller. Throws std::system_error when a thread cannot be started (the threads already
  /// running are stopped first).
  explicit IkPool(std::size_t rung = kDefaultRung);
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
  /// Runs the call's tasks not yet taken; a pool thread (`wake_caller`) that finishes the
  /// call's last task wakes the caller, which may be waiting for it.
  void take_tasks(bool wake_caller);
  void stop();

  std::size_t rung_;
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

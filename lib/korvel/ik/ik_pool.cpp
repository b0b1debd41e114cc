#include "korvel/ik/ik_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/futex.hpp"

namespace ovix::korvel {

IkPool::IkPool(std::size_t rung) : rung_(std::min(rung, kThreads)) {
  try {
    for (std::size_t k = 0; k < kThreads; ++k) {
      threads_.emplace_back([this, k] { work(k); });
      const std::string name = "korvel-ik-" + std::to_string(k);
      ::pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
  } catch (...) {
    stop();
    throw;
  }
}

IkPool::~IkPool() { stop(); }

void IkPool::stop() {
  stopping_.store(true, std::memory_order_relaxed);
  for (std::size_t k = 0; k < threads_.size(); ++k) {
    bells_[k].rung.store(1, std::memory_order_release);
    base::futex_wake(&bells_[k].rung);
  }
  for (std::thread& t : threads_) t.join();
}

void IkPool::run(const std::function<void(std::size_t)>& job) {
  std::lock_guard call(call_);
  job_ = &job;
  pending_.store(kThreads, std::memory_order_relaxed);
  next_.store(0, std::memory_order_release);
  for (std::size_t k = 0; k < rung_; ++k) {
    bells_[k].rung.store(1, std::memory_order_release);
    base::futex_wake(&bells_[k].rung);
  }
  take_tasks(false);  // the caller is one of the call's workers
  for (auto left = pending_.load(std::memory_order_acquire); left != 0;
       left = pending_.load(std::memory_order_acquire)) {
    base::futex_wait(&pending_, left);
  }
  job_ = nullptr;
  std::exception_ptr failure;
  {
    std::lock_guard lock(failure_mutex_);
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void IkPool::take_tasks(bool wake_caller) {
  // A thread rung for one call may come here late, after that call's tasks were all taken and
  // the next call had begun; it then helps with the next call, whose job the take below
  // publishes to it. It never runs a task twice: each index is taken by one fetch_add.
  for (;;) {
    const std::uint32_t task = next_.fetch_add(1, std::memory_order_acq_rel);
    if (task >= kThreads) return;
    try {
      (*job_)(task);
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1 && wake_caller) {
      base::futex_wake(&pending_);
    }
  }
}

void IkPool::work(std::size_t index) {
  std::atomic<std::uint32_t>& rung = bells_[index].rung;
  while (true) {
    while (rung.exchange(0, std::memory_order_acquire) == 0) base::futex_wait(&rung, 0);
    if (stopping_.load(std::memory_order_relaxed)) return;
    take_tasks(true);
  }
}

}  // namespace ovix::korvel

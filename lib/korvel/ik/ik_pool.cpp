#include "korvel/ik/ik_pool.hpp"

#include <pthread.h>

#include <string>
#include <utility>

#include "base/futex.hpp"

namespace ovix::korvel {

IkPool::IkPool() {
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
  generation_.fetch_add(1, std::memory_order_release);
  base::futex_wake(&generation_, static_cast<int>(kThreads));
  for (std::thread& t : threads_) t.join();
}

void IkPool::run(const std::function<void(std::size_t)>& job) {
  std::lock_guard call(call_);
  job_ = &job;
  pending_.store(kThreads, std::memory_order_relaxed);
  generation_.fetch_add(1, std::memory_order_release);
  base::futex_wake(&generation_, static_cast<int>(kThreads));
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

void IkPool::work(std::size_t index) {
  // A call cannot begin before every thread has finished the one before, so each thread sees
  // every generation, one at a time.
  std::uint32_t seen = 0;
  while (true) {
    for (auto now = generation_.load(std::memory_order_acquire); now == seen;
         now = generation_.load(std::memory_order_acquire)) {
      base::futex_wait(&generation_, seen);
    }
    seen = generation_.load(std::memory_order_acquire);
    if (stopping_.load(std::memory_order_relaxed)) return;
    try {
      (*job_)(index);
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) base::futex_wake(&pending_);
  }
}

}  // namespace ovix::korvel

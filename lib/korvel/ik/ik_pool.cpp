#include "korvel/ik/ik_pool.hpp"

#include <pthread.h>

#include <string>
#include <utility>

namespace ovix::korvel {

IkPool::IkPool() {
  try {
    for (std::size_t k = 0; k < kThreads; ++k) {
      threads_.emplace_back([this, k] { work(k); });
      const std::string name = "korvel-ik-" + std::to_string(k);
      ::pthread_setname_np(threads_.back().native_handle(), name.c_str());
    }
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

IkPool::~IkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void IkPool::run(const std::function<void(std::size_t)>& job) {
  std::unique_lock lock(mutex_);
  job_ = &job;
  pending_ = kThreads;
  ++generation_;
  wake_.notify_all();
  done_.wait(lock, [this] { return pending_ == 0; });
  job_ = nullptr;
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void IkPool::work(std::size_t index) {
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const auto* job = job_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      (*job)(index);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (thrown && !failure_) failure_ = std::move(thrown);
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace ovix::korvel

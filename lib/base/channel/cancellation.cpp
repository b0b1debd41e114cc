#include "base/channel/cancellation.hpp"

namespace ovix::base::channel {

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<detail::CancellationState>> children;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    children.swap(state_->children);
    state_->waiters.notify_all();
  }
  // Outside the lock: a child's own lock is never taken while the parent's is held here.
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child_token() const {
  CancellationToken child;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      // Drop children that are gone, so long-lived parents do not grow without bound.
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child.state_);
      return child;
    }
  }
  child.cancel();
  return child;
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->waiters.cv.wait(lock, [&] { return state_->cancelled; });
}

bool CancellationToken::wait_for(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->waiters.cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

}  // namespace ovix::base::channel

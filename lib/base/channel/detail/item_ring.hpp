#pragma once

// The items of a queue, oldest first, in slots used round: a queue that is sent to and received
// from in turn reuses its slots instead of allocating as it goes (as a deque does each time its
// items move on past one of its blocks). Slots are added as more items are held at once than
// ever before; a ring of more than `kKeptSlots` slots gives them back once it is empty.

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace ovix::base::channel::detail {

template <class T>
class ItemRing {
 public:
  /// Slots kept while the ring is empty.
  static constexpr std::size_t kKeptSlots = 64;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  /// The oldest item; the ring must not be empty.
  T& front() { return *slots_[head_]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }

  /// Drops the oldest item; the ring must not be empty.
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--size_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
  }

  void swap(ItemRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  /// Every item, oldest first, moved out; the ring is empty afterwards.
  std::deque<T> take_all() {
    std::deque<T> out;
    while (!empty()) {
      out.push_back(std::move(front()));
      pop_front();
    }
    return out;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> larger(slots_.empty() ? 4 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) {
      larger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ovix::base::channel::detail

#pragma once

// Objects handed out as shared, read-only values and taken back, storage and all, when their
// last holder lets go. A stream that sends message after message fills the buffers its
// consumers are done with instead of allocating new ones: once as many are in flight as the
// consumers hold at most, taking, sharing and releasing one allocates nothing.
//
//   auto bytes = recycler.take();          // a buffer given back, or a new one
//   bytes->assign(payload.begin(), payload.end());
//   sender.send(recycler.share(std::move(bytes)));
//
// The last holder may release a value on any thread, also after the recycler itself is gone.

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace ovix::base {

/// The storage an object of `T` holds, which `Recycler` weighs against its limit before it
/// keeps one: a container's capacity; a record whose storage has no room to grow much (a
/// message of fixed lists) counts as none, and one whose texts or lists may grow specializes
/// it.
template <class T>
struct RecycledBytes {
  static std::size_t of(const T& value) noexcept {
    if constexpr (requires { value.capacity(); }) {
      return value.capacity() * sizeof(typename T::value_type);
    } else {
      return 0;
    }
  }
};

template <class T>
class Recycler {
 public:
  /// Keeps up to `keep` objects given back, each holding at most `largest` bytes: a larger one
  /// is freed, so that one long message does not pin its storage for the messages after it.
  explicit Recycler(std::size_t keep, std::size_t largest = std::numeric_limits<std::size_t>::max())
      : state_(std::make_shared<State>(keep, largest)) {}

  /// An object to fill: one given back, as its last holder left it, or a new one.
  std::unique_ptr<T> take() {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->objects.empty()) {
        std::unique_ptr<T> object(state_->objects.back());
        state_->objects.pop_back();
        return object;
      }
    }
    return std::make_unique<T>();
  }

  /// `object` as a shared, read-only value that comes back here when its last holder drops it.
  std::shared_ptr<const T> share(std::unique_ptr<T> object) {
    T* raw = object.release();
    // Should the control block fail to allocate, the shared pointer hands `raw` to the
    // deleter, which keeps or frees it.
    return std::shared_ptr<const T>(raw, GiveBack{state_.get()}, BlockAllocator<T>{state_});
  }

 private:
  struct State {
    State(std::size_t keep_in, std::size_t largest_in) : keep(keep_in), largest(largest_in) {
      objects.reserve(keep);
      blocks.reserve(keep);
    }
    ~State() {
      for (T* object : objects) delete object;
      for (void* block : blocks) ::operator delete(block);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::mutex mu;
    const std::size_t keep;
    const std::size_t largest;
    std::vector<T*> objects;    ///< given back, for `take`; never above `keep`
    std::vector<void*> blocks;  ///< the shared pointers' control blocks, of `block_bytes` each
    std::size_t block_bytes = 0;
  };

  /// The deleter: runs while the control block, whose allocator holds the state, still lives.
  struct GiveBack {
    State* state;
    void operator()(T* object) const noexcept {
      {
        std::lock_guard lock(state->mu);
        if (state->objects.size() < state->keep &&
            RecycledBytes<T>::of(*object) <= state->largest) {
          state->objects.push_back(object);  // within the capacity reserved: cannot throw
          return;
        }
      }
      delete object;
    }
  };

  /// Allocates the control blocks from the state's own: every block of one recycler is of one
  /// size, so a block given back fits the next value shared.
  template <class U>
  struct BlockAllocator {
    using value_type = U;
    static_assert(alignof(U) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    explicit BlockAllocator(std::shared_ptr<State> s) noexcept : state(std::move(s)) {}
    template <class V>
    BlockAllocator(const BlockAllocator<V>& other) noexcept : state(other.state) {}

    U* allocate(std::size_t n) {
      const std::size_t bytes = n * sizeof(U);
      {
        std::lock_guard lock(state->mu);
        if (state->block_bytes == 0) state->block_bytes = bytes;
        if (bytes == state->block_bytes && !state->blocks.empty()) {
          void* block = state->blocks.back();
          state->blocks.pop_back();
          return static_cast<U*>(block);
        }
      }
      return static_cast<U*>(::operator new(bytes));
    }
    void deallocate(U* block, std::size_t n) noexcept {
      {
        std::lock_guard lock(state->mu);
        if (n * sizeof(U) == state->block_bytes && state->blocks.size() < state->keep) {
          state->blocks.push_back(block);
          return;
        }
      }
      ::operator delete(block);
    }
    template <class V>
    bool operator==(const BlockAllocator<V>& other) const noexcept {
      return state == other.state;
    }

    std::shared_ptr<State> state;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ovix::base

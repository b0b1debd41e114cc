/*
 * Checks with byte vectors that `Recycler` reuses storage, keeps to its limits, and takes values
 * back from another thread or after it is gone itself. Values mostly come from `filled`, which
 * takes, fills and shares a buffer; dropping the last holder gives it back. The recycler does not
 * tell what it keeps, so reuse is seen from outside: by an allocation count, an object's address
 * or its capacity.
 */
#include "base/recycler.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/allocation_count.hpp"

namespace ovix::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `assign` replaces whatever the last holder left, so a recycled buffer needs no clearing; it
// allocates only when `size` exceeds the capacity that came back.
std::shared_ptr<const Bytes> filled(Recycler<Bytes>& recycler, std::size_t size,
                                    std::uint8_t value) {
  auto bytes = recycler.take();
  bytes->assign(size, value);
  return recycler.share(std::move(bytes));
}

TEST(Recycler, ASteadyStreamAllocatesNothingOnceItsValuesCameBack) {
  Recycler<Bytes> recycler(8, 4096);
  std::array<std::shared_ptr<const Bytes>, 4> in_flight;  // what the consumers still hold
  auto step = [&](int i) {
    // The new value is taken before the assignment drops the slot's old one, so five buffers serve
    // four slots, within the eight the recycler keeps.
    in_flight[static_cast<std::size_t>(i) % in_flight.size()] =
        filled(recycler, 100 + static_cast<std::size_t>(i % 50), static_cast<std::uint8_t>(i));
  };
  for (int i = 0; i < 100; ++i) step(i);  // the buffers grow to the longest message

  const std::size_t before = t_allocations;
  for (int i = 100; i < 2000; ++i) step(i);
  EXPECT_EQ(t_allocations - before, 0u);
  const auto& last = *in_flight[1999 % in_flight.size()];
  EXPECT_EQ(last.size(), 100u + 1999 % 50);
  EXPECT_EQ(last.front(), static_cast<std::uint8_t>(1999));
}

TEST(Recycler, AValueReleasedOnAnotherThreadComesBackWithItsStorage) {
  Recycler<Bytes> recycler(4, 4096);
  auto value = filled(recycler, 1000, 7);
  const Bytes* address = value.get();
  // The thread owns the only reference, so `reset` runs the deleter there.
  std::thread holder([held = std::move(value)]() mutable {
    EXPECT_EQ(held->at(999), 7);
    held.reset();
  });
  holder.join();

  auto again = recycler.take();
  EXPECT_EQ(again.get(), address);
  EXPECT_GE(again->capacity(), 1000u);
  EXPECT_EQ(again->size(), 1000u) << "taken as its last holder left it";
}

TEST(Recycler, KeepsNoMoreValuesThanAskedAndNoneLargerThanTheLimit) {
  struct Case {
    const char* what;
    std::size_t shared;
    std::size_t size;
    std::size_t reused;
  };
  const Case cases[] = {
      {"fewer than kept", 2, 64, 2},
      {"more than kept", 6, 64, 3},
      {"at the limit", 3, 256, 3},
      {"above the limit", 3, 257, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recycler<Bytes> recycler(3, 256);
    std::vector<std::shared_ptr<const Bytes>> held;
    for (std::size_t i = 0; i < c.shared; ++i) {
      auto bytes = recycler.take();
      // The limit is weighed against capacity, not size, so the buffer is sized without spare
      // room: 256 bytes pass a limit of 256, 257 do not.
      bytes->reserve(c.size);
      bytes->resize(c.size);
      bytes->shrink_to_fit();
      held.push_back(recycler.share(std::move(bytes)));
    }
    // With six values and room for three, the first three released are kept and the others
    // deleted.
    held.clear();
    std::size_t reused = 0;
    std::vector<std::unique_ptr<Bytes>> taken;
    for (std::size_t i = 0; i < c.shared; ++i) {
      taken.push_back(recycler.take());
      // A new vector has no capacity, so any capacity marks a buffer that came back.
      if (taken.back()->capacity() > 0) ++reused;
    }
    EXPECT_EQ(reused, c.reused);
  }
}

TEST(Recycler, AValueOutlivesItsRecycler) {
  std::shared_ptr<const Bytes> kept;
  {
    // `spare`, declared later, is destroyed before `recycler`; `kept` survives both, and the state
    // pointer in its control block's allocator keeps the state alive.
    Recycler<Bytes> recycler(2, 1024);
    kept = filled(recycler, 10, 3);
    auto spare = filled(recycler, 10, 4);  // given back while the recycler lives
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, Bytes(10, 3));
  kept.reset();  // the state, its kept values and blocks go with it (the leak checker's part)
}

TEST(Recycler, ManyThreadsReleasingWhileOneTakes) {
  Recycler<Bytes> recycler(16, 4096);
  constexpr int kValues = 20000;
  std::vector<std::thread> holders;
  std::mutex mu;
  std::vector<std::shared_ptr<const Bytes>> handed;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> seen{0};
  for (int t = 0; t < 3; ++t) {
    holders.emplace_back([&] {
      for (;;) {
        // Declared inside the loop, the value is dropped at the end of a pass with `mu` unlocked,
        // so releases can overlap each other and the takes.
        std::optional<std::shared_ptr<const Bytes>> value;
        {
          std::lock_guard lock(mu);
          if (!handed.empty()) {
            value = std::move(handed.back());
            handed.pop_back();
          }
        }
        if (value) {
          // Each value is whole: every byte its first, as filled before it was shared.
          const Bytes& bytes = **value;
          bool whole = !bytes.empty();
          for (std::uint8_t b : bytes) whole = whole && b == bytes.front();
          EXPECT_TRUE(whole);
          seen.fetch_add(1);
          continue;
        }
        if (done.load()) return;
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < kValues; ++i) {
    auto value =
        filled(recycler, 64 + static_cast<std::size_t>(i % 64), static_cast<std::uint8_t>(i));
    std::lock_guard lock(mu);
    handed.push_back(std::move(value));
  }
  done.store(true);
  for (auto& h : holders) h.join();
  EXPECT_EQ(seen.load(), static_cast<std::uint64_t>(kValues));
}

}  // namespace
}  // namespace ovix::base

#pragma once

// Test support: the recording's clock and tickers driven by the test. The wall clock and the
// monotonic clock move only when the test moves them; a ticker ticks only when told to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/channel/queue.hpp"
#include "recording/encoder.hpp"
#include "recording/ticker.hpp"

namespace ovix::test::recording {

class FakeClock final : public ovix::recording::RecorderClock {
 public:
  explicit FakeClock(std::uint64_t wall_ns = 1'700'000'000'000'000'000) : wall_(wall_ns) {}

  std::uint64_t wall_ns() override { return wall_.load(); }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_.load()));
  }
  /// Moves both clocks on by `ns`.
  void advance(std::uint64_t ns) {
    wall_ += ns;
    mono_ += static_cast<std::int64_t>(ns);
  }
  /// Sets the wall clock alone (a step of the system clock, backwards too).
  void set_wall(std::uint64_t ns) { wall_ = ns; }

 private:
  std::atomic<std::uint64_t> wall_;
  std::atomic<std::int64_t> mono_{1'000'000'000};
};

/// A ticker that ticks when the test sends on its control; it counts the waits begun.
class ManualTicker final : public ovix::recording::Ticker {
 public:
  ManualTicker(base::channel::QueueReceiver<int> ticks, std::shared_ptr<std::atomic<int>> waits)
      : ticks_(std::move(ticks)), waits_(std::move(waits)) {}
  bool try_tick() override { return static_cast<bool>(ticks_.try_recv()); }
  asio::awaitable<void> tick() override {
    waits_->fetch_add(1);
    auto got = co_await ticks_.async_recv(asio::use_awaitable);
    if (!got) {  // the test's control is gone: never tick again
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
      co_await forever.async_wait(asio::use_awaitable);
    }
  }

 private:
  base::channel::QueueReceiver<int> ticks_;
  std::shared_ptr<std::atomic<int>> waits_;
};

/// What the test holds of a manual ticker.
struct TickControl {
  base::channel::QueueSender<int> sender;
  std::shared_ptr<std::atomic<int>> waits;
  bool tick() { return static_cast<bool>(sender.try_send(1)); }
  /// Calls of the ticker's `tick` so far: the task's waits begun.
  int waits_begun() const { return waits->load(); }
};

/// A manual ticker and its control.
inline std::pair<std::unique_ptr<ManualTicker>, TickControl> manual_ticker() {
  auto [tx, rx] = base::channel::make_queue<int>(1024);
  auto waits = std::make_shared<std::atomic<int>>(0);
  return {std::make_unique<ManualTicker>(std::move(rx), waits), TickControl{std::move(tx), waits}};
}

}  // namespace ovix::test::recording

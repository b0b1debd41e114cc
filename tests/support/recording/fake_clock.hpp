#pragma once

// Test support: the recording's clock and tickers driven by the test. The wall clock and the
// monotonic clock move only when the test moves them; a ticker ticks only when told to.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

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

/// A ticker that ticks when the test sends on its control.
class ManualTicker final : public ovix::recording::Ticker {
 public:
  explicit ManualTicker(base::channel::QueueReceiver<int> ticks) : ticks_(std::move(ticks)) {}
  base::channel::QueueReceiver<int>& ticks() override { return ticks_; }

 private:
  base::channel::QueueReceiver<int> ticks_;
};

/// What the test holds of a manual ticker.
struct TickControl {
  base::channel::QueueSender<int> sender;
  bool tick() { return static_cast<bool>(sender.try_send(1)); }
};

/// A manual ticker and its control.
inline std::pair<std::unique_ptr<ManualTicker>, TickControl> manual_ticker() {
  auto [tx, rx] = base::channel::make_queue<int>(1024);
  return {std::make_unique<ManualTicker>(std::move(rx)), TickControl{std::move(tx)}};
}

}  // namespace ovix::test::recording

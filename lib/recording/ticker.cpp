#include "recording/ticker.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ovix::recording {
namespace {

class SteadyTicker final : public Ticker {
 public:
  SteadyTicker(const asio::any_io_executor& executor, std::chrono::nanoseconds period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

  bool try_tick() override {
    if (std::chrono::steady_clock::now() < next_) return false;
    advance();
    return true;
  }
  asio::awaitable<void> tick() override {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);  // a cancelled wait leaves `next_` due
    advance();
  }

 private:
  // One period on; ticks missed meanwhile are skipped, keeping the phase.
  void advance() {
    next_ += period_;
    const auto now = std::chrono::steady_clock::now();
    if (next_ <= now) next_ = now + period_ - (now - next_) % period_;
  }
  asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::unique_ptr<Ticker> steady_ticker(const asio::any_io_executor& executor,
                                      std::chrono::nanoseconds period) {
  return std::make_unique<SteadyTicker>(executor, period);
}

}  // namespace ovix::recording

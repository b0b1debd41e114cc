#include "recording/ticker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ovix::recording {
namespace {

// Queues a tick every period, keeping the phase; ends once the receiver is gone.
asio::awaitable<void> feed_ticks(base::channel::QueueSender<int> ticks,
                                 std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto sent = ticks.try_send(1);  // a full queue: the untaken tick stands for this one
    if (!sent && sent.error().code == base::channel::ChannelErrc::Closed) co_return;
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period - (now - next) % period;  // missed ticks are skipped
    timer.expires_at(next);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(base::channel::QueueReceiver<int> ticks) : ticks_(std::move(ticks)) {}
  base::channel::QueueReceiver<int>& ticks() override { return ticks_; }

 private:
  base::channel::QueueReceiver<int> ticks_;
};

}  // namespace

std::unique_ptr<Ticker> steady_ticker(const asio::any_io_executor& executor,
                                      std::chrono::nanoseconds period) {
  auto [tx, rx] = base::channel::make_queue<int>(1);
  asio::co_spawn(executor, feed_ticks(std::move(tx), period), asio::detached);
  return std::make_unique<SteadyTicker>(std::move(rx));
}

}  // namespace ovix::recording

/*
 * Collects a given number of frames from a device subscription, either without a limit or in a
 * race against a timer and a stop check. In the race the first branch to finish decides the result
 * and the others are cancelled. Failures are returned as `CommandFailure`. The templates are
 * defined here and instantiated at the end, so a further frame type needs a line there.
 */
#include "cli/collect_frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/stop_gates.hpp"
#include "core/schema/types.hpp"
#include "sdk/subscription_hub/subscription.hpp"

namespace ovix::cli {
namespace {

/// Most frames reserved up front, whatever count is asked for.
constexpr std::size_t kReserveCap = 4096;

/// Ends once `stopped` holds, looking every `kStopPoll`; never without one.
asio::awaitable<void> until_stopped(std::function<bool()> stopped) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::error_code ec;
  // Without a stop check the wait runs to the largest time point, so this branch doesn't win the
  // race.
  if (!stopped) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // The check comes before the first wait, so a stop that already holds ends this at once.
  while (!stopped()) {
    timer.expires_after(kStopPoll);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// `device` is held by reference across suspensions, so it must outlive the coroutine.
template <class T>
asio::awaitable<Result<std::vector<T>, CommandFailure>> collect_subscription_frames(
    const sdk::OvixDevice& device, std::string topic, std::size_t count) {
  auto subscription = device.subscribe<T>(topic);
  if (!subscription) co_return fail(CommandFailure(std::move(subscription.error())));
  std::vector<T> frames;
  // Asking for 1,000,000 frames reserves room for 4096, and the vector grows from there as frames
  // arrive.
  frames.reserve(std::min(count, kReserveCap));
  while (frames.size() < count) {
    auto next = co_await subscription->recv();  // a lag is counted and warned about inside
    // A failed receive ends the collection, and the frames gathered so far are dropped.
    if (!next) co_return fail(CommandFailure(std::move(next.error())));
    frames.push_back(std::move(*next));
  }
  co_return frames;
}

template <class T>
asio::awaitable<Result<std::vector<T>, CommandFailure>> collect_subscription_frames_within(
    const sdk::OvixDevice& device, std::string topic, std::size_t count, std::uint64_t limit_ms,
    std::function<bool()> stopped) {
  using namespace asio::experimental::awaitable_operators;
  // Checked before anything starts, so a stop already asked for doesn't open a subscription.
  if (base::stop_asked(stopped)) co_return fail(CommandFailure(std::string("interrupted")));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 1500 ms becomes 1 s plus 500,000,000 ns. The clock starts before the collection does, so the
  // time spent subscribing counts against the limit.
  timer.expires_after(std::chrono::seconds(limit_ms / 1000) +
                      std::chrono::nanoseconds((limit_ms % 1000) * 1'000'000));
  // Built now because `topic` is moved away on the next statement.
  const std::string failure_text =
      fmt::format("timed out after {}ms collecting {} frame(s) from '{}'", limit_ms, count, topic);
  auto collect = collect_subscription_frames<T>(device, std::move(topic), count);
  auto stop = until_stopped(std::move(stopped));
  // On a runtime of one thread: its callers run it with `run_to_completion`.
  auto raced =
      co_await (std::move(collect) || timer.async_wait(asio::use_awaitable) || std::move(stop));
  // The index follows the order of the operands: 0 collection, 1 timer, 2 stop. A failed
  // collection also arrives as index 0, since it returns its error instead of throwing, and is
  // passed on unchanged below.
  if (raced.index() == 1) co_return fail(CommandFailure(failure_text));
  if (raced.index() == 2) co_return fail(CommandFailure(std::string("interrupted")));
  co_return std::move(std::get<0>(raced));
}

#define OVIX_COLLECT_FRAMES_INSTANCE(T)                                                            \
  template asio::awaitable<Result<std::vector<T>, CommandFailure>> collect_subscription_frames<T>( \
      const sdk::OvixDevice&, std::string, std::size_t);                                           \
  template asio::awaitable<Result<std::vector<T>, CommandFailure>>                                 \
  collect_subscription_frames_within<T>(const sdk::OvixDevice&, std::string, std::size_t,          \
                                        std::uint64_t, std::function<bool()>);
// The two templates are instantiated together for each frame type, so both forms are available for
// the same set.
OVIX_COLLECT_FRAMES_INSTANCE(core::EmfRawData)
OVIX_COLLECT_FRAMES_INSTANCE(core::TactileFrame)
OVIX_COLLECT_FRAMES_INSTANCE(core::JointDiagnosticsFrame)
#undef OVIX_COLLECT_FRAMES_INSTANCE

}  // namespace ovix::cli

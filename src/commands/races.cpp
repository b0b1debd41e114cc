/*
 * Races the wait for the required channels against Ctrl+C and reports which ended first. The inner
 * wait compares the published set with the required names, then sleeps until the set changes, the
 * deadline passes or the sender goes away, and looks again after a change.
 */
#include "commands/races.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "output/stream.hpp"

namespace ovix::cli {
namespace {

std::vector<std::string> missing_channels(const std::set<std::string>& published,
                                          const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!published.contains(name)) missing.push_back(name);
  }
  return missing;
}

asio::awaitable<StartupOutcome> wait_until_published(
    base::channel::WatchReceiver<std::set<std::string>>& published,
    const std::vector<std::string>& required, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // One timer serves the whole loop, so the limit bounds the total wait and a change does not
  // restart it: with 8 s, a change after 5 s leaves 3 s.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  while (true) {
    // The set is checked before the first wait, so names published earlier count at once. The list
    // also supplies the time-out text, which therefore names what was missing at the latest look.
    const std::vector<std::string> missing =
        missing_channels(published.borrow_and_update(), required);
    if (missing.empty()) co_return StartupOutcome(StartupReady{});
    auto change = published.async_changed(asio::use_awaitable);
    auto expiry = deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto won = co_await (std::move(change) || std::move(expiry));
    if (won.index() == 1) {
      co_return StartupOutcome(StartupFailed{
          fmt::format("teleoperation is not publishing all required channels: {}",
                      fmt::join(missing, ", "))});
    }
    if (!std::get<0>(won)) {
      co_return StartupOutcome(StartupFailed{"recording channels closed during startup"});
    }
  }
}

}  // namespace

void write_cancel_notice(std::string_view text) { write_to(Stream::Stderr, text); }

asio::awaitable<StartupOutcome> record_startup_check(
    base::channel::WatchReceiver<std::set<std::string>>& published,
    std::vector<std::string> required, std::chrono::nanoseconds limit,
    std::function<void()> on_registered) {
  using namespace asio::experimental::awaitable_operators;
  auto ready = wait_until_published(published, required, limit);
  auto listener = ctrl_c_listener(std::move(on_registered));
  // The awaitable operators flatten the readiness outcome's alternatives: index 3 is Ctrl+C.
  auto won = co_await (std::move(ready) || std::move(listener));
  if (won.index() == 3) {
    StartupOutcome out = Interrupted{std::move(std::get<3>(won))};
    co_return out;
  }
  // Index 2 would be the readiness outcome's own Interrupted, which wait_until_published does not
  // return, so an index other than 0 here is the StartupFailed at 1.
  StartupOutcome out = won.index() == 0 ? StartupOutcome(StartupReady{})
                                        : StartupOutcome(std::move(std::get<1>(won)));
  co_return out;
}

}  // namespace ovix::cli

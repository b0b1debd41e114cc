#pragma once

// Test support for the topic subscription command's waits that needs no client or device: the
// received value of an event, running a task to its end, a result's error text, and a Ctrl+C of
// the test's own.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/channel/watch.hpp"
#include "sdk/typed/sub_wait.hpp"

namespace ovix::sdk::testing {

/// The received value of a wait's event, or null when the event is not a received message.
template <class T>
const Result<T, SdkError>* received(const SubWaitEvent<T>& event) {
  const auto* r = std::get_if<SubWaitReceived<T>>(&event);
  return r ? &r->value : nullptr;
}

/// Runs `task` on an io_context of its own to its end.
template <class R>
R run_now(asio::awaitable<R> task) {
  asio::io_context io;
  std::optional<R> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, R r) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(r));
  });
  io.run();
  if (!out) throw std::runtime_error("the task did not complete");
  return std::move(*out);
}

/// The error's display text, "<ok>" for a success.
template <class R>
std::string error_of(const R& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// A Ctrl+C of the test's own: `press()` completes the listener, `refuse()` makes its
// registration fail.
class FakeCtrlC {
 public:
  FakeCtrlC() : channel_(base::channel::make_watch(0)) {}
  InterruptSource::Listener listener() {
    return [rx = channel_.second]() mutable -> asio::awaitable<InterruptSource::ListenerResult> {
      while (rx.borrow_and_update() == 0) {
        if (!co_await rx.async_changed(asio::use_awaitable)) break;
      }
      if (rx.borrow() == 2) {
        co_return InterruptSource::ListenerResult(
            fail(std::make_error_code(std::errc::operation_not_permitted)));
      }
      co_return InterruptSource::ListenerResult();
    };
  }
  void press() { channel_.first.send(1); }
  void refuse() { channel_.first.send(2); }

 private:
  std::pair<base::channel::WatchSender<int>, base::channel::WatchReceiver<int>> channel_;
};

}  // namespace ovix::sdk::testing

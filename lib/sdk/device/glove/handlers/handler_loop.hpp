#pragma once

// The task loop of every glove handler and its spawn. A handler is a class that the loop drives:
//
//   struct MyHandler {
//     static constexpr HandlerTexts kTexts{...};        // log target, lag and close texts
//     static constexpr Intake kIntake = Intake::EachMessage;   // or DrainToLatest
//     std::optional<std::vector<std::uint8_t>> on_message(const HubMessage& message);
//     void on_lag(std::uint64_t n);                       // optional: after the lag is reported
//     void on_end();                                      // optional: undo registrations
//     void after_message();                               // optional: after the output was sent
//   };
//
// `on_message` decodes (or, for a trigger-and-read handler, ignores) the message, computes and
// returns the encoded output, or none to publish nothing. Periodic handlers without an input
// provide `on_tick()` instead and run under `periodic_handler`.
//
// The loop: a lag of n messages is added to the stream statistics of (device, topic) and warned
// with the handler's lag text (one warning per 10 s per text, the next one naming how many were
// held back); a closed input logs the close text at debug and ends the task; a
// send that finds no receiver ends the task without a line. Tasks run on the hub's runtime; a
// task that dies of an exception logs why.

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "base/sums.hpp"
#include "client/message/command.hpp"
#include "client/runtime.hpp"
#include "core/compact/compact.hpp"
#include "sdk/error.hpp"
#include "sdk/storage/param_store.hpp"
#include "sdk/stream_stats.hpp"
#include "sdk/subscription_hub/virtual_resources.hpp"

namespace ovix::sdk::glove {

/// A handler's log texts. `lag` and `drain_lag` take the count; an empty text logs nothing.
struct HandlerTexts {
  std::string_view target;
  std::string_view lag;
  std::string_view closed;             ///< at debug level
  std::string_view drain_lag = {};     ///< drain-to-latest handlers only
  bool count_lag = true;               ///< add lags to the stream statistics
  std::string_view stats_topic = {};   ///< the statistics' topic name; empty: the output topic
  std::string_view no_receivers = {};  ///< at debug level when a send finds no receiver
};

/// How a handler takes its input.
enum class Intake : std::uint8_t {
  EachMessage,    ///< every message in turn
  DrainToLatest,  ///< after a wake-up, every queued message is skipped but the newest
};

/// What a handler knows of its place: the device key, its output topic, the device's parameter
/// store and the parameter inputs given at spawn.
struct HandlerContext {
  std::string serial;
  std::string topic;
  std::shared_ptr<SdkParamStore> store;
  VirtualHandlerParams params;
};

using OutputBytes = std::optional<std::vector<std::uint8_t>>;

namespace detail {

/// The storage of the outputs the handlers of this thread publish: a message's buffer comes
/// back once its subscribers are done with it, and the next output is encoded into it.
struct OutputBuffers {
  /// Storage kept for the next outputs: as much as the stream buffers keep.
  static constexpr std::size_t kLargest = client::StreamBuffers::kLargest;
  static constexpr std::size_t kSpares = client::StreamBuffers::kKept;

  OutputBuffers() { spares.reserve(kSpares); }

  client::StreamBuffers messages;
  std::vector<std::vector<std::uint8_t>> spares;  ///< emptied storage, for `output_of`
};

inline thread_local OutputBuffers t_output_buffers;

}  // namespace detail

/// The compact form of `value` as a handler's output, written into storage of the outputs
/// this thread published before.
template <class T>
OutputBytes output_of(const T& value) {
  auto& spares = detail::t_output_buffers.spares;
  std::vector<std::uint8_t> bytes;
  if (!spares.empty()) {
    bytes = std::move(spares.back());
    spares.pop_back();
  }
  core::compact_assign(value, bytes);
  return bytes;
}

namespace detail {

inline std::string_view stats_topic(const HandlerContext& ctx, const HandlerTexts& texts) {
  return texts.stats_topic.empty() ? std::string_view(ctx.topic) : texts.stats_topic;
}

// A lag warning, limited to one per 10 s per text (the held-back count carried by the next).
inline void warn_lag(base::log::RateLimiter& limiter, const HandlerTexts& texts,
                     std::string_view text, std::uint64_t count) {
  if (text.empty()) return;
  if (auto held = limiter.admit(text, base::log::RateLimiter::Clock::now())) {
    OVIX_LOG_WARN(texts.target, "{}{}", fmt::format(fmt::runtime(text), count),
                  base::log::suppressed_suffix(*held));
  }
}

inline void report_lag(const HandlerContext& ctx, const HandlerTexts& texts,
                       base::log::RateLimiter& limiter, std::string_view text,
                       std::uint64_t count) {
  if (texts.count_lag) record_subscription_lag(ctx.serial, stats_topic(ctx, texts), count);
  warn_lag(limiter, texts, text, count);
}

// Empties `input` without waiting, keeping the newest message in `latest`; adds the skipped
// count to the statistics.
inline void drain_to_latest(const HandlerContext& ctx, const HandlerTexts& texts,
                            base::log::RateLimiter& limiter, HubMessageReceiver& input,
                            HubMessage& latest) {
  std::uint64_t skipped = 0;
  for (;;) {
    auto more = input.try_recv();
    if (more) {
      latest = std::move(*more);
      skipped = base::saturating_sum(skipped, 1);
      continue;
    }
    if (more.error().code != base::channel::ChannelErrc::Lagged) break;
    skipped = base::saturating_sum(skipped, more.error().missed);
    warn_lag(limiter, texts, texts.drain_lag, more.error().missed);
  }
  if (skipped != 0 && texts.count_lag) {
    record_subscription_lag(ctx.serial, stats_topic(ctx, texts), skipped);
  }
}

// `bytes` sent in a buffer of the thread's messages, whose storage, emptied, serves the next
// output.
inline bool publish(HubSender& out, std::vector<std::uint8_t> bytes) {
  auto& buffers = t_output_buffers;
  auto message = buffers.messages.take();
  message->swap(bytes);
  if (bytes.capacity() > 0 && bytes.capacity() <= OutputBuffers::kLargest &&
      buffers.spares.size() < OutputBuffers::kSpares) {
    buffers.spares.push_back(std::move(bytes));
  }
  return out.send(buffers.messages.share(std::move(message))).has_value();
}

template <class Handler>
void finish(Handler& handler) {
  if constexpr (requires { handler.on_end(); }) handler.on_end();
}

template <class Handler>
asio::awaitable<void> input_loop(HandlerContext ctx, HubMessageReceiver input, HubSender out,
                                 Handler handler) {
  constexpr const HandlerTexts& texts = Handler::kTexts;
  base::log::RateLimiter limiter;
  for (;;) {
    auto item = co_await input.async_recv(asio::use_awaitable);
    if (!item) {
      if (item.error().code == base::channel::ChannelErrc::Lagged) {
        report_lag(ctx, texts, limiter, texts.lag, item.error().missed);
        if constexpr (requires { handler.on_lag(std::uint64_t{}); })
          handler.on_lag(item.error().missed);
        continue;
      }
      if (!texts.closed.empty()) OVIX_LOG_DEBUG(texts.target, "{}", texts.closed);
      break;
    }
    HubMessage message = std::move(*item);
    if constexpr (Handler::kIntake == Intake::DrainToLatest) {
      drain_to_latest(ctx, texts, limiter, input, message);
    }
    OutputBytes produced = handler.on_message(message);
    if (produced && !publish(out, std::move(*produced))) {
      if (!texts.no_receivers.empty()) OVIX_LOG_DEBUG(texts.target, "{}", texts.no_receivers);
      break;
    }
    if constexpr (requires { handler.after_message(); }) handler.after_message();
  }
  finish(handler);
}

template <class Handler>
asio::awaitable<void> periodic_loop(HubSender out, std::chrono::milliseconds period,
                                    Handler handler) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    OutputBytes produced = handler.on_tick();
    if (produced ? !publish(out, std::move(*produced)) : out.receiver_count() == 0) break;
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  finish(handler);
}

// Builds the handler with `make(ctx)`, which gives a handler or a `Result` of one.
template <class Make>
auto make_handler(Make& make, const HandlerContext& ctx) {
  using Made = std::invoke_result_t<Make&, const HandlerContext&>;
  if constexpr (requires(Made m) {
                  m.has_value();
                  m.error();
                }) {
    return make(ctx);
  } else {
    return Result<Made, SdkError>(make(ctx));
  }
}

inline auto log_death(std::string_view target, std::string topic) {
  return [target, topic = std::move(topic)](std::exception_ptr error) {
    if (error) {
      OVIX_LOG_ERROR(target, "{} handler task ended by an error: {}", topic,
                     base::exception_text(error));
    }
  };
}

inline Result<HandlerContext, SdkError> make_context(std::string_view topic,
                                                     std::shared_ptr<SdkParamStore> store,
                                                     VirtualHandlerParams params) {
  if (!store) {
    return fail(SdkError::internal(fmt::format("{}: no parameter store for the device", topic)));
  }
  std::string serial = store->device_sn();
  return HandlerContext{std::move(serial), std::string(topic), std::move(store), std::move(params)};
}

// The common part of both spawns: the context, the handler, the output channel and the task
// `loop(ctx, primary, sender, handler)` on the hub's runtime.
template <class Make, class Loop>
VirtualHandlerSpawnFn spawn_with(std::string topic, std::size_t capacity, Make make, Loop loop) {
  return [topic = std::move(topic), capacity, make = std::move(make), loop](
             HubMessageReceiver primary, std::shared_ptr<SdkParamStore> store,
             VirtualHandlerParams params,
             client::Runtime& runtime) mutable -> Result<HubMessageReceiver, SdkError> {
    auto ctx = make_context(topic, std::move(store), std::move(params));
    if (!ctx) return fail(std::move(ctx.error()));
    auto handler = make_handler(make, *ctx);
    if (!handler) return fail(std::move(handler.error()));
    using Handler = std::decay_t<decltype(*handler)>;
    auto [sender, receiver] = base::channel::make_broadcast<HubMessage>(capacity);
    asio::co_spawn(
        asio::make_strand(runtime.executor()),
        loop(std::move(*ctx), std::move(primary), std::move(sender), std::move(*handler)),
        log_death(Handler::kTexts.target, topic));
    return std::move(receiver);
  };
}

}  // namespace detail

/// The spawn of a handler fed by its primary input: `make(const HandlerContext&)` builds the
/// handler (or fails the spawn with its `SdkError`); the output channel keeps `capacity`
/// messages.
template <class Make>
VirtualHandlerSpawnFn input_handler(std::string topic, std::size_t capacity, Make make) {
  return detail::spawn_with(
      std::move(topic), capacity, std::move(make),
      [](HandlerContext ctx, HubMessageReceiver primary, HubSender out, auto handler) {
        return detail::input_loop(std::move(ctx), std::move(primary), std::move(out),
                                  std::move(handler));
      });
}

/// The spawn of a handler without a topic input: `on_tick()` runs at once and then every
/// `period`; the task ends when a send (or, with nothing to send, a look) finds no receiver.
template <class Make>
VirtualHandlerSpawnFn periodic_handler(std::string topic, std::size_t capacity,
                                       std::chrono::milliseconds period, Make make) {
  return detail::spawn_with(
      std::move(topic), capacity, std::move(make),
      [period](HandlerContext, HubMessageReceiver, HubSender out, auto handler) {
        return detail::periodic_loop(std::move(out), period, std::move(handler));
      });
}

}  // namespace ovix::sdk::glove

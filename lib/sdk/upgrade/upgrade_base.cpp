#include "sdk/upgrade/upgrade_base.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <system_error>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/log/log.hpp"
#include "base/strand.hpp"
#include "client/manager/client_manager.hpp"
#include "client/retry.hpp"
#include "client/runtime.hpp"
#include "core/schema/types.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/blocking_bodies.hpp"
#include "sdk/log_targets.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/runtime/blocking_job.hpp"
#include "sdk/typed/typed_routines.hpp"

namespace ovix::sdk {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

/// A duration with its unit, as the transfer statistics show it ("1.234s", "850ms", "12µs").
std::string duration_text(Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  if (s >= 1.0) return fmt::format("{:.3f}s", s);
  if (s >= 1e-3) return fmt::format("{:.3f}ms", s * 1e3);
  return fmt::format("{:.3f}µs", s * 1e6);
}

// One SET of a chunk within its time-out: the write is given the chunk's deadline and gives up
// then, so no timer has to race it. Not coroutines: each write is awaited in the chunk loop.

/// The moment `timeout_ms` from now (the far future for a time-out beyond the clock's range).
Clock::time_point deadline_in(std::uint64_t timeout_ms) {
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return client::deadline_after(
      Clock::now(),
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kLongest))));
}

/// The outcome of a chunk write with deadline `until`: `OperationTimeout` (logged) when the
/// chunk's own time-out ended it.
Result<void, SdkError> chunk_outcome(Result<void, SdkError> outcome, Clock::time_point until,
                                     std::uint64_t timeout_ms) {
  if (!outcome && outcome.error().kind() == SdkError::Kind::OperationTimeout &&
      Clock::now() >= until) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "Chunk transfer timeout after {}ms", timeout_ms);
    return fail(SdkError::operation_timeout());
  }
  return outcome;
}

/// What one transfer's chunk loop uses, owned: the loop runs on the connection's runtime and
/// must not depend on a caller that may be torn down while it waits.
struct ChunkRun {
  OvixDevice device;
  std::shared_ptr<const std::vector<std::uint8_t>> image;
  std::uint64_t chunk_size = 1;
  std::uint64_t chunk_timeout_ms = 0;
  std::uint32_t attempts = 0;
  std::uint64_t count = 0;
  std::function<void(std::uint64_t done)> on_chunk;  ///< after each chunk; may be empty
};
/// How a chunk write's failure ended, its deadline `until` passed or not: whether the answer
/// was lost (none within the chunk's time-out, or the link lost) or the device answered that it
/// holds no session of ours (it restarted); none when the device refused the chunk.
std::optional<TransferEnd> lost_answer(const SdkError& error, Clock::time_point until) {
  using Kind = SdkError::Kind;
  if (error.kind() == Kind::Disconnected || says_session_gone(error))
    return TransferEnd::SessionGoneAfterImage;
  if (error.kind() == Kind::ConnectionTimeout ||
      (error.kind() == Kind::OperationTimeout && Clock::now() >= until))
    return TransferEnd::LastAnswerLost;
  return std::nullopt;
}

/// What the chunk loop sent: each answered chunk's time from its first send to its accepted
/// reply, in microseconds, and how the transfer ended.
struct ChunksSent {
  std::vector<std::uint64_t> latencies;
  TransferEnd end = TransferEnd::Answered;
};

asio::awaitable<Result<ChunksSent, SdkError>> send_chunks(ChunkRun run) {
  const std::vector<std::uint8_t>& image = *run.image;
  const std::uint64_t length = image.size();
  const auto started = Clock::now();
  ChunksSent sent_chunks;
  std::vector<std::uint64_t>& latencies = sent_chunks.latencies;
  latencies.reserve(run.count);
  // One request for every chunk and attempt: a write encodes it at its call, and its bytes
  // keep their room from one chunk to the next.
  core::UpgradeDataRequest request;
  for (std::uint64_t i = 0; i < run.count; ++i) {
    const std::uint64_t offset = i * run.chunk_size;
    const std::uint64_t size = std::min(run.chunk_size, length - offset);
    request.total_size = i == 0 ? static_cast<std::uint32_t>(length) : 0;
    request.offset = static_cast<std::uint32_t>(offset);
    request.data.assign(image.begin() + static_cast<std::ptrdiff_t>(offset),
                        image.begin() + static_cast<std::ptrdiff_t>(offset + size));
    request.is_last = i + 1 == run.count;

    const auto chunk_start = Clock::now();
    if (run.attempts == 0) co_return fail(SdkError::internal("Max retries exceeded"));
    for (std::uint32_t attempt = 0;; ++attempt) {
      // Built as a named task first: temporaries inside a co_await operand are not safe with
      // this compiler.
      const auto until = deadline_in(run.chunk_timeout_ms);
      auto write = set_async<core::UpgradeDataRequest>(run.device, std::string("upgrade_data"),
                                                       request, until);
      Result<void, SdkError> written = co_await std::move(write);
      Result<void, SdkError> sent = chunk_outcome(std::move(written), until, run.chunk_timeout_ms);
      if (sent) break;
      if (attempt + 1 < run.attempts) {
        OVIX_LOG_WARN(kUpgradeBaseTarget, "Chunk send failed (attempt {}/{}): {}, retrying",
                      attempt + 1, run.attempts, sent.error().message());
        continue;
      }
      const auto lost = request.is_last ? lost_answer(sent.error(), until) : std::nullopt;
      if (lost) {
        // The whole image went out; only the answers did not come back.
        OVIX_LOG_WARN(kUpgradeBaseTarget,
                      "No answer to the last chunk after {} attempts ({}); the device may have "
                      "taken the whole image",
                      run.attempts, sent.error().message());
        sent_chunks.end = *lost;
        break;
      }
      OVIX_LOG_ERROR(kUpgradeBaseTarget, "Chunk send failed after {} attempts: {}", run.attempts,
                     sent.error().message());
      co_return fail(std::move(sent.error()));
    }
    if (sent_chunks.end != TransferEnd::Answered) break;
    latencies.push_back(micros(Clock::now() - chunk_start));
    const std::uint64_t done = i + 1;
    if (done % 100 == 0 || done == run.count) {
      const std::uint64_t mean =
          std::accumulate(latencies.begin(), latencies.end(), std::uint64_t{0}) / latencies.size();
      OVIX_LOG_INFO(kUpgradeBaseTarget, "Chunk {}/{}: elapsed={}, avg_chunk={}us", done, run.count,
                    duration_text(Clock::now() - started), mean);
    }
    if (run.on_chunk) run.on_chunk(done);
  }
  co_return sent_chunks;
}

}  // namespace

void report_progress(const UpgradeContext& context, UpgradeState state, std::uint8_t percent,
                     std::string_view message) {
  if (context.progress) context.progress(UpgradeProgress{state, percent, message, std::nullopt});
}

asio::awaitable<void> pause_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::pair<std::uint8_t, std::string> transfer_progress(std::uint64_t done, std::uint64_t count) {
  const std::uint8_t base = phase_start_percent(UpgradePhase::Transferring);
  const std::uint8_t span = phase_start_percent(UpgradePhase::WaitingDevice) - base;
  const float pct = static_cast<float>(done) / static_cast<float>(count) * 100.0F;
  const auto pct_byte = static_cast<std::uint8_t>(std::clamp(pct, 0.0F, 255.0F));
  const float step = static_cast<float>(span) * static_cast<float>(pct_byte) / 100.0F;
  const auto percent = static_cast<std::uint8_t>(std::clamp(base + std::trunc(step), 0.0F, 255.0F));
  // The message shows the percent as the byte it was truncated to (1 of 200 reads 0.0%).
  return {percent,
          fmt::format("Transferring {}/{}  ({:.1f}%)", done, count, static_cast<double>(pct_byte))};
}

asio::awaitable<Result<TransferEnd, SdkError>> transfer_firmware_data(
    UpgradeContext& context, std::span<const std::uint8_t> image) {
  if (!context.device) co_return fail(SdkError::disconnected());
  const std::uint64_t chunk_size = std::max<std::uint64_t>(1, context.chunk_size);
  const std::uint64_t length = image.size();
  const std::uint64_t count = (length + chunk_size - 1) / chunk_size;
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Transferring {} bytes in {} chunks (chunk_size={})", length,
                count, chunk_size);
  const auto started = Clock::now();

  // Progress is handed back to this coroutine's executor, in order, through a strand: the
  // sink is the caller's and never runs on the connection's runtime.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  ChunkRun run{*context.device,
               std::make_shared<const std::vector<std::uint8_t>>(image.begin(), image.end()),
               chunk_size,
               context.chunk_timeout_ms,
               context.max_chunk_attempts,
               count,
               nullptr};
  if (context.progress) {
    // The strand's own post: `asio::post` would first ask the type-erased executor under the
    // strand whether it may block, and that query allocates its answer, once a chunk.
    run.on_chunk = [strand, sink = std::make_shared<UpgradeProgressSink>(context.progress),
                    count](std::uint64_t done) {
      strand.post(
          [sink, done, count] {
            const auto [percent, message] = transfer_progress(done, count);
            (*sink)(UpgradeProgress{UpgradeState::Transferring, percent, message,
                                    TransferChunks{done, count}});
          },
          std::allocator<void>());
    };
  }
  Result<ChunksSent, SdkError> sent = fail(SdkError::disconnected());
  const std::shared_ptr<client::Runtime> runtime = context.device->connection()->runtime_handle();
  if (runtime && !runtime->is_shut_down()) {
    // The chunk exchanges run where the connection's message actor runs: a request and its
    // reply then never cross to this runtime and back, twice a chunk. The loop runs on a strand
    // there and its outcome comes back through a channel. A cancellation of this wait is handed
    // to the loop on that strand (a cancellation signal must be emitted where its coroutine
    // runs, never from this thread), and the loop's end is still waited for.
    struct Loop {
      asio::cancellation_signal cancel;
      bool done = false;         // on the strand only
      std::exception_ptr error;  // written before the outcome is sent
    };
    auto loop = std::make_shared<Loop>();
    const auto loop_strand = asio::make_strand(runtime->executor());
    auto [result_tx, result_rx] = base::channel::make_oneshot<Result<ChunksSent, SdkError>>();
    auto deliver = [tx = std::move(result_tx), loop](std::exception_ptr e,
                                                     Result<ChunksSent, SdkError> result) mutable {
      loop->done = true;
      loop->error = e;
      (void)tx.send(std::move(result));
    };
    asio::co_spawn(loop_strand, send_chunks(std::move(run)),
                   asio::bind_cancellation_slot(loop->cancel.slot(), std::move(deliver)));
    auto received = co_await result_rx.async_recv(asio::use_awaitable);
    if (!received && received.error().code == base::channel::ChannelErrc::Cancelled) {
      asio::post(loop_strand, [loop] {
        if (!loop->done) loop->cancel.emit(asio::cancellation_type::terminal);
      });
      // The loop's end is waited for with this coroutine still cancelled: that wait alone does
      // not throw for it, and every later wait of the caller still does.
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      do {
        received = co_await result_rx.async_recv(asio::use_awaitable);
      } while (!received && received.error().code == base::channel::ChannelErrc::Cancelled);
      co_await asio::this_coro::throw_if_cancelled(throws);
      if (loop->error) std::rethrow_exception(loop->error);
      // Cancelled: whatever the loop reached, this transfer ends as its next wait would have.
      throw std::system_error(asio::error::operation_aborted, "co_await");
    }
    if (loop->error) std::rethrow_exception(loop->error);
    if (received) sent = std::move(*received);
  } else {
    auto chunks = send_chunks(std::move(run));
    sent = co_await std::move(chunks);
  }
  auto delivered = asio::post(strand, asio::use_awaitable);  // every progress report has run
  co_await std::move(delivered);
  if (!sent) co_return fail(std::move(sent.error()));
  if (sent->end != TransferEnd::Answered) co_return sent->end;

  const std::vector<std::uint64_t>& latencies = sent->latencies;
  const auto elapsed = Clock::now() - started;
  const std::uint64_t mean =
      std::accumulate(latencies.begin(), latencies.end(), std::uint64_t{0}) / latencies.size();
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 1e-9);
  OVIX_LOG_INFO(
      kUpgradeBaseTarget,
      "Transfer complete: {} chunks in {}, avg={}us, min={}us, max={}us, throughput={:.1f}KB/s",
      count, duration_text(elapsed), mean, *std::min_element(latencies.begin(), latencies.end()),
      *std::max_element(latencies.begin(), latencies.end()),
      static_cast<double>(length) / seconds / 1024.0);
  co_return TransferEnd::Answered;
}

asio::awaitable<void> remove_stale_connection(std::string device_name) {
  std::function<bool()> body = [name = std::move(device_name)]() noexcept {
    try {
      (void)SdkManager::global().disconnect(name);
    } catch (...) {
      // The entry stays; the reconnect replaces it.
    }
    return true;
  };
  // A stop's cancellation ends the wait; the disconnect finishes on its own thread.
  auto job = start_blocking_job<bool>(std::move(body));
  (void)co_await job.async_recv();
}

std::optional<OvixDevice> reconnect_device_blocking(const std::string& serial_number,
                                                    const std::string& device_name,
                                                    std::uint8_t connect_flag,
                                                    const client::DiscoveryOptions& discovery) {
  auto& manager = SdkManager::global();
  auto scanned = manager.scan(255, discovery);
  if (!scanned) return std::nullopt;
  const bool found =
      std::any_of(scanned->begin(), scanned->end(),
                  [&](const client::ScannedDevice& d) { return d.serial_number == serial_number; });
  if (!found) return std::nullopt;
  std::optional<std::chrono::milliseconds> left;
  if (discovery.ends_by) {
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*discovery.ends_by - Clock::now());
    if (left->count() <= 0) return std::nullopt;
  }
  auto connected = manager.connect(device_name, BySerialNumber{serial_number},
                                   reconnect_connect_options(connect_flag, left));
  if (!connected) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "Failed to reconnect: {}, retrying...",
                  connected.error().message());
    return std::nullopt;
  }
  return std::move(*connected);
}

SdkConnectOptions reconnect_connect_options(std::uint8_t connect_flag,
                                            std::optional<std::chrono::milliseconds> left) {
  SdkConnectOptions options;
  options.zenoh_sharing = connect_flag != 0;
  // Two attempts of each handshake request, both within the time left: a device that answers
  // late but within it is still connected.
  constexpr std::uint64_t kHandshakeBound = client::ConnectOptions{}.request_timeout_ms;
  if (left && static_cast<std::uint64_t>(left->count()) < kHandshakeBound) {
    options.handshake_attempt_timeout_ms =
        static_cast<std::uint16_t>(std::max<std::int64_t>(left->count() / 2, 1));
    options.handshake_retries = 1;
  }
  return options;
}

client::DiscoveryOptions reconnect_discovery(const UpgradeContext& context,
                                             Clock::time_point until) {
  client::DiscoveryOptions where = context.discovery;
  where.wanted_serial = context.serial_number;
  if (until != Clock::time_point::max()) where.ends_by = until;
  const auto own = where.udp_timeout;
  const auto longest = std::max(own, kLatestDiscoverAnswer);
  for (std::uint32_t i = 0; i < context.unfound_attempts && where.udp_timeout < longest; ++i)
    where.udp_timeout = std::min(where.udp_timeout * 2, longest);
  return where;
}

void note_reconnect(UpgradeContext& context, bool found) {
  context.unfound_attempts = found ? 0 : context.unfound_attempts + 1;
}

asio::awaitable<std::optional<OvixDevice>> reconnect_attempt(UpgradeContext& context,
                                                             Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  // Set once nobody waits for the attempt any more (the wait was cancelled or its time ran
  // out): a connection the attempt makes after that is released again, so that a stopped
  // procedure leaves none.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    bool taken = false;
    ~Abandon() {
      if (!taken) flag->store(true);
    }
  } abandon{abandoned};
  std::function<std::optional<OvixDevice>()> body =
      [sn = context.serial_number, name = context.device_name, flag = context.connect_flag,
       where = reconnect_discovery(context, until),
       abandoned]() noexcept -> std::optional<OvixDevice> {
    try {
      auto device = reconnect_device_blocking(sn, name, flag, where);
      if (device && abandoned->load()) {
        // As `reconnect_cleanup_task` does: a newer connection under the name stays.
        (void)SdkManager::global().disconnect_if_current(name, device->connection());
        return std::nullopt;
      }
      return device;
    } catch (const std::exception& e) {
      OVIX_LOG_WARN(kUpgradeBaseTarget, "reconnect blocking task join error: {}", e.what());
    }
    return std::nullopt;
  };
  // A stop's cancellation ends the wait at once: a scan and a connect take seconds.
  auto job = start_blocking_job<std::optional<OvixDevice>>(std::move(body));
  using Received = JobResult<std::optional<OvixDevice>>;
  const auto taken = [&abandoned](auto received) -> Received {
    if (received) return std::move(*received);
    abandoned->store(true);  // the wait was cut short: nobody takes what the attempt finds
    return fail(std::string("no result"));
  };
  std::optional<Received> found;
  if (until == Clock::time_point::max()) {
    found = taken(co_await job.async_recv());
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    // On a strand of its own: the branch that wins cancels the other from there.
    auto raced = base::run_on_own_strand(
        job.async_recv() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    auto first = co_await std::move(raced);
    if (first.index() == 1) {
      // The budget is spent: the attempt runs on, and whatever it connects is released.
      abandoned->store(true);
      abandon.taken = true;
      OVIX_LOG_INFO(kUpgradeBaseTarget, "Reconnect attempt for {} abandoned at the end of its wait",
                    context.device_name);
      auto cleanup = reconnect_cleanup_task(context.device_name, std::move(job));
      asio::co_spawn(co_await asio::this_coro::executor, std::move(cleanup), asio::detached);
      note_reconnect(context, false);
      co_return std::nullopt;
    }
    found = taken(std::move(std::get<0>(first)));
  }
  abandon.taken = true;
  if (!*found) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "reconnect blocking task join error: {}", found->error());
    note_reconnect(context, false);
    co_return std::nullopt;
  }
  note_reconnect(context, (**found).has_value());
  co_return std::move(**found);
}

asio::awaitable<std::optional<OvixDevice>> reconnect_into_context(UpgradeContext& context,
                                                                  Clock::time_point until) {
  auto device = co_await reconnect_attempt(context, until);
  if (device) {
    OVIX_LOG_INFO(kUpgradeJointTarget, "Reconnected to {} (AfterReboot)", context.device_name);
    context.device = *device;
  }
  co_return device;
}

asio::awaitable<bool> find_device_again(UpgradeContext& context, Clock::time_point until,
                                        std::uint64_t interval_ms) {
  for (;;) {
    if (Clock::now() >= until) co_return false;
    // Named first: temporaries inside a co_await operand are not safe with this compiler.
    auto attempt = reconnect_into_context(context, until);
    if (co_await std::move(attempt)) co_return true;
    const auto now = Clock::now();
    if (now >= until) co_return false;
    asio::steady_timer pause(
        co_await asio::this_coro::executor,
        std::min<Clock::duration>(std::chrono::milliseconds(interval_ms), until - now));
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> reconnect_cleanup_task(std::string device_name,
                                             AbandonedReconnect reconnect) {
  auto received = co_await reconnect.async_recv();
  if (!received) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "timed-out reconnect task join error: {}",
                  "the task ended without a result");
    co_return;
  }
  if (!*received) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "timed-out reconnect task join error: {}", received->error());
    co_return;
  }
  std::optional<OvixDevice>& stray = **received;
  if (!stray) co_return;
  std::function<Result<bool, SdkError>()> body = [name = device_name,
                                                  connection = stray->connection()] {
    return SdkManager::global().disconnect_if_current(name, connection);
  };
  stray.reset();
  auto job = start_blocking_job<Result<bool, SdkError>>(std::move(body));
  auto done = co_await job.async_recv();
  if (!done || !*done) {
    OVIX_LOG_WARN(kUpgradeBaseTarget,
                  "timed-out reconnect cleanup task join error for device {}: {}", device_name,
                  done ? done->error() : std::string("the task ended without a result"));
  } else if (!**done) {
    OVIX_LOG_WARN(kUpgradeBaseTarget, "Failed to clean up timed-out reconnect for device {}: {}",
                  device_name, (*done)->error().message());
  } else if (***done) {
    OVIX_LOG_INFO(kUpgradeBaseTarget, "Cleaned up timed-out reconnect for device {}", device_name);
  } else {
    OVIX_LOG_INFO(kUpgradeBaseTarget,
                  "Skipped timed-out reconnect cleanup for device {} because the alias now maps to "
                  "a newer connection",
                  device_name);
  }
}

asio::awaitable<Result<void, SdkError>> wait_for_reboot_and_reconnect(UpgradeContext& context) {
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Waiting for device {} to reboot...", context.device_name);
  report_progress(context, UpgradeState::WaitingForReboot, 85, "Waiting for device reboot...");
  context.device.reset();
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Removing stale connection entry for '{}'",
                context.device_name);
  auto removal = remove_stale_connection(context.device_name);
  co_await std::move(removal);
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Waiting 2s for device to reboot...");
  co_await pause_ms(2000);
  report_progress(context, UpgradeState::WaitingForReboot, 90, "Scanning devices...");
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Scanning for device to come back online...");
  auto search = find_device_again(context, deadline_in(context.reboot_timeout_ms), 500);
  if (!co_await std::move(search)) co_return fail(SdkError::connection_timeout());
  OVIX_LOG_INFO(kUpgradeBaseTarget, "Reconnected to device {} after reboot", context.device_name);
  report_progress(context, UpgradeState::WaitingForReboot, 95, "Reconnected, verifying...");
  co_return Result<void, SdkError>{};
}

}  // namespace ovix::sdk

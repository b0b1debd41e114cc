/*
 * Runs the background tasks that follow the fault-code and period streams of connected devices. A
 * start function looks at which topics the device offers and spawns a coroutine on a strand of the
 * connection's runtime. The coroutine has a blocking job open the stream, then passes each message
 * to a handler, which does the decoding and logging. Each task owns its copy of the device and of
 * the name, because it outlives the call that started it. No handle is returned: a task ends when
 * its stream closes, the connection is lost or the subscribe fails.
 */
#include "sdk/faults/error_code_monitor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <variant>

#include "base/exception_text.hpp"
#include "base/log/log.hpp"
#include "client/blocking_work.hpp"
#include "client/manager/client_manager.hpp"
#include "client/runtime.hpp"
#include "sdk/device/blocking_bodies.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/faults/code_tracking.hpp"
#include "sdk/faults/error_code_tasks.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kGloveTarget = "ovix_sdk::devices::ovix_glove::error_code_log";
constexpr std::string_view kHandTarget = "ovix_sdk::devices::ovix_hand_2::error_code_log";
// How often a waiting task looks whether its device is still connected.
constexpr auto kConnectedCheck = std::chrono::milliseconds(500);

// `access` is a bit mask, and one shared bit is enough. A path the device does not have counts as
// not offered.
bool offers(const OvixDevice& device, std::string_view path, std::uint8_t access) {
  auto entry = device.find_resource(path);
  return entry && (entry->access & access) != 0;
}

// The device's telemetry identity, when a telemetry context is registered for it.
std::optional<CodeTelemetry> code_telemetry_of(const OvixDevice& device) {
  // Without a stamp the handlers still log; only the telemetry reports are left out.
  const auto stamp = device_telemetry_stamp(device.serial_number());
  if (!stamp) return std::nullopt;
  return CodeTelemetry{device.serial_number(), *stamp};
}

// Hands every message of `stream` to `handler` until the stream ends or the device is gone.
template <class Handler>
asio::awaitable<void> run_frame_loop(const OvixDevice& device, client::RawStream& stream,
                                     Handler& handler) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer check(co_await asio::this_coro::executor);
  for (;;) {
    // Rearmed on each round, so the connection is looked at only after 500 ms without a message.
    // With a frame every 100 ms the timer never wins, and the end of the stream shows up through
    // the receiver instead.
    check.expires_after(kConnectedCheck);
    // On a strand of its own (`start_task`).
    auto woken = co_await (stream.receiver().async_recv(asio::use_awaitable) ||
                           check.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Index 0 is the receive and 1 the timer; whichever finishes first cancels the other.
    // `as_tuple` makes a cancelled timer return its error as a value instead of throwing.
    if (woken.index() == 1) {
      if (device.connection()->backend_is_connected()) continue;
      handler.on_end("device disconnected");
      co_return;
    }
    auto& message = std::get<0>(woken);
    // The handler's result is ignored: a frame that cannot be decoded is skipped and does not end
    // the loop.
    if (message) {
      (void)handler.on_message(std::span<const std::uint8_t>(**message));
      continue;
    }
    // Lagging means that messages were missed while the stream lives on. The other errors end the
    // loop.
    if (message.error().code == base::channel::ChannelErrc::Lagged) {
      handler.on_lag(message.error().missed);
      continue;
    }
    handler.on_end("stream closed");
    co_return;
  }
}

asio::awaitable<void> run_glove_task(std::string name, OvixDevice device,
                                     std::shared_ptr<SdkRaisedCodes> raised) {
  // The serial number labels the lines in the log, while `name` is the key of the raised-code
  // registry.
  const std::string label = device.serial_number();
  GloveCodeStreamHandler handler(label, raised, code_telemetry_of(device));
  if (!offers(device, "hms_codes", client::kAccessSub)) {
    log_glove_attached_without_codes(label);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // An absolute schedule, so the time spent in a tick does not add up: after a tick of 200 ms
    // the wait is 800 ms. A task that falls more than a second behind runs its ticks back to back
    // until it has caught up.
    auto next = std::chrono::steady_clock::now();
    // Looked at once per tick, so a disconnect can go unnoticed for up to a second.
    while (device.connection()->backend_is_connected()) {
      handler.on_poll_tick();
      next += std::chrono::seconds(1);
      tick.expires_at(next);
      (void)co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  } else {
    const bool history = offers(device, "hms_history", client::kAccessGet);
    std::function<HmsCodesWithHistory()> open =
        blocking_open_hms_codes_with_history(device, history);
    // Opening blocks, so it runs as a separate job while this coroutine is suspended and the
    // strand stays free.
    HmsCodesWithHistory opened = co_await client::run_blocking(std::move(open));
    // Two levels: the outer one says whether there is a read result, the inner one whether the
    // read succeeded. A failed read costs only the history, and the stream is still followed.
    if (opened.history) {
      if (*opened.history) {
        // Must come before the frame loop, so that the history is already pending when the first
        // frame is processed.
        handler.seed_history(**opened.history);
      } else {
        OVIX_LOG_WARN(kGloveTarget, "{} error history read failed: {}", label,
                      opened.history->error());
      }
    }
    if (!opened.stream) {
      OVIX_LOG_DEBUG(kGloveTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}",
                     name, opened.stream.error());
    } else {
      co_await run_frame_loop(device, *opened.stream, handler);
    }
  }
  // Also reached after a failed subscribe, because the set was registered before the task began.
  remove_sdk_raised_codes(name, raised);
}

asio::awaitable<void> run_hand_task(std::string name, OvixDevice device) {
  std::function<StreamWithSerial()> open = blocking_open_hms_codes(device);
  StreamWithSerial opened = co_await client::run_blocking(std::move(open));
  if (!opened.stream) {
    OVIX_LOG_DEBUG(kHandTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}",
                   name, opened.stream.error());
    // Nothing to give back here: unlike the glove, the hand registers no raised-code set.
    co_return;
  }
  HandCodeStreamHandler handler(device.serial_number(), code_telemetry_of(device));
  co_await run_frame_loop(device, *opened.stream, handler);
}

// The hand's period stream, handed frame by frame to the device telemetry.
asio::awaitable<void> run_mtbd_task(std::string name, OvixDevice device, CodeTelemetry telemetry) {
  std::function<StreamWithSerial()> open = blocking_open_mtbd_periods(device);
  StreamWithSerial opened = co_await client::run_blocking(std::move(open));
  if (!opened.stream) {
    OVIX_LOG_DEBUG(kHandTarget, "[{}] mtbd_periods subscribe failed, MTBD disabled: {}", name,
                   opened.stream.error());
    co_return;
  }
  MtbdPeriodStreamHandler handler(device.serial_number(), std::move(telemetry));
  co_await run_frame_loop(device, *opened.stream, handler);
}

// Starts `task` on a strand of the device connection's runtime; a task that throws (its
// start-up job among them) is logged with why it died.
void start_task(std::string_view target, const std::string& name, const OvixDevice& device,
                asio::awaitable<void> task,
                std::string_view failed = "error-code log task failed to start") {
  // The strand is required by `run_frame_loop`, whose receive and timer run side by side and must
  // not complete on two threads at once. The completion handler copies `name` but keeps `target`
  // and `failed` as views, so these two must refer to text that outlives the task, such as
  // constants or literals.
  const std::shared_ptr<client::Runtime> runtime = device.connection()->runtime_handle();
  asio::co_spawn(asio::make_strand(runtime->executor()), std::move(task),
                 [target, name, failed](std::exception_ptr error) {
                   // Nobody awaits the task, so this handler is the one place where its exception
                   // can be reported.
                   if (error) {
                     OVIX_LOG_DEBUG(target, "[{}] {}: {}", name, failed,
                                    base::exception_text(error));
                   }
                 });
}

}  // namespace

void start_glove_error_code_log(const std::string& name, const OvixDevice& device) {
  // Registered before the task is spawned, so the set can already be found when this function
  // returns.
  auto raised = register_sdk_raised_codes(name, device.serial_number());
  start_task(kGloveTarget, name, device, run_glove_task(name, device, raised));
}

void start_hand_error_code_log(const std::string& name, const OvixDevice& device) {
  // The two streams are independent: each gets a task of its own, and either can be missing or
  // fail without stopping the other.
  if (offers(device, "hms_codes", client::kAccessSub)) {
    start_task(kHandTarget, name, device, run_hand_task(name, device));
  }
  // The period stream only feeds telemetry: without a started telemetry it is not opened.
  if (offers(device, "mtbd_periods", client::kAccessSub) && telemetry_sink_initialised()) {
    // Unlike the code task, this one has no use without a telemetry identity, so it is not
    // started.
    if (auto telemetry = code_telemetry_of(device)) {
      start_task(kHandTarget, name, device, run_mtbd_task(name, device, *telemetry),
                 "period stream task failed to start");
    }
  }
}

}  // namespace ovix::sdk

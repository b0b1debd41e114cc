/*
 * Runs background tasks that pass a device's code and period streams to their handlers. The start
 * functions check what the device offers and launch detached threads, which hold their own copies
 * of the device and name. A task opens its stream, then loops until the stream closes or the
 * device is found disconnected. A glove that offers no code subscription is served by a one-second
 * tick instead.
 */
#include "sdk/device/error_code_monitor.hpp"

#include <chrono>
#include <thread>

#include "base/log/log.hpp"
#include "client/manager/client_manager.hpp"
#include "sdk/device/code_tracking.hpp"
#include "sdk/device/error_code_tasks.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/services/blocking_bodies.hpp"
#include "sdk/telemetry/device_source/device_sources.hpp"

namespace ovix::sdk {
namespace {

constexpr std::string_view kGloveTarget = "ovix_sdk::devices::ovix_glove::error_code_log";
constexpr std::string_view kHandTarget = "ovix_sdk::devices::ovix_hand_2::error_code_log";
// How often a waiting task looks whether its device is still connected.
constexpr auto kConnectedCheck = std::chrono::milliseconds(500);

// `access` is a bit mask, and one shared bit is enough. A resource that is not found counts as not
// offered.
bool offers(const OvixDevice& device, std::string_view path, std::uint8_t access) {
  auto entry = device.find_resource(path);
  return entry && (entry->access & access) != 0;
}

// The device's telemetry identity, when a telemetry context is registered for it.
std::optional<CodeTelemetry> code_telemetry_of(const OvixDevice& device) {
  const auto stamp = device_telemetry_stamp(device.serial_number());
  if (!stamp) return std::nullopt;
  return CodeTelemetry{device.serial_number(), *stamp};
}

// Hands every message of `stream` to `handler` until the stream ends or the device is gone.
template <class Handler>
void run_frame_loop(const OvixDevice& device, client::RawStream& stream, Handler& handler) {
  for (;;) {
    // The bounded wait lets a silent stream notice a lost device after about 500 ms. While
    // messages keep arriving the connection is not checked.
    auto message = stream.receiver().recv_for(kConnectedCheck);
    if (message) {
      (void)handler.on_message(std::span<const std::uint8_t>(**message));
      continue;
    }
    switch (message.error().code) {
      case base::channel::ChannelErrc::kLagged:
        // Falling behind loses messages but does not end the stream, so the handler is told how
        // many were missed and reading goes on.
        handler.on_lag(message.error().missed);
        continue;
      case base::channel::ChannelErrc::kTimedOut:
        if (device.connection()->backend_is_connected()) continue;
        handler.on_end("device disconnected");
        return;
      default:
        handler.on_end("stream closed");
        return;
    }
  }
}

// Takes its arguments by value because the thread outlives the call that started it.
void run_glove_task(std::string name, OvixDevice device, std::shared_ptr<SdkRaisedCodes> raised) {
  const std::string label = device.serial_number();
  GloveCodeStreamHandler handler(label, raised, code_telemetry_of(device));
  if (!offers(device, "hms_codes", client::kAccessSub)) {
    log_glove_attached_without_codes(label);
    auto next = std::chrono::steady_clock::now();
    while (device.connection()->backend_is_connected()) {
      handler.on_poll_tick();
      // Advancing a fixed schedule instead of sleeping a second after the work keeps the ticks
      // from drifting. A tick that takes 0.3 s is followed by a wait of about 0.7 s.
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
  } else {
    const bool history = offers(device, "hms_history", client::kAccessGet);
    HmsCodesWithHistory opened = blocking_open_hms_codes_with_history(device, history)();
    // The outer level tells whether there is a history result at all, the inner one whether the
    // read succeeded. A failed read is only logged, and the live stream is still used.
    if (opened.history) {
      if (*opened.history) {
        // Seeding comes before the frame loop, so the handler knows the history before its first
        // live message.
        handler.seed_history(**opened.history);
      } else {
        OVIX_LOG_WARN(kGloveTarget, "{} error history read failed: {}", label, opened.history->error());
      }
    }
    if (!opened.stream) {
      OVIX_LOG_DEBUG(kGloveTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}", name,
                     opened.stream.error());
    } else {
      run_frame_loop(device, *opened.stream, handler);
    }
  }
  // Reached when polling ends, when the subscription failed and when the stream ends, to undo the
  // registration made in `start_glove_error_code_log`.
  remove_sdk_raised_codes(name, raised);
}

void run_hand_task(std::string name, OvixDevice device) {
  // The call returns a callable, and the second pair of parentheses runs it here on the task's own
  // thread.
  StreamWithSerial opened = blocking_open_hms_codes(device)();
  if (!opened.stream) {
    OVIX_LOG_DEBUG(kHandTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}", name,
                   opened.stream.error());
    return;
  }
  HandCodeStreamHandler handler(device.serial_number(), code_telemetry_of(device));
  run_frame_loop(device, *opened.stream, handler);
}

// The hand's period stream, handed frame by frame to the device telemetry.
void run_mtbd_task(std::string name, OvixDevice device, CodeTelemetry telemetry) {
  StreamWithSerial opened = blocking_open_mtbd_periods(device)();
  if (!opened.stream) {
    OVIX_LOG_DEBUG(kHandTarget, "[{}] mtbd_periods subscribe failed, MTBD disabled: {}", name,
                   opened.stream.error());
    return;
  }
  MtbdPeriodStreamHandler handler(device.serial_number(), std::move(telemetry));
  run_frame_loop(device, *opened.stream, handler);
}

// A task thread that logs why it died when it throws.
template <class Body>
void start_task(std::string_view target, std::string name, Body body,
                std::string_view failed = "error-code log task failed to start") {
  // `target` and `failed` are captured as views, so their text must outlive the detached thread;
  // the callers here pass constants and literals.
  std::thread([target, name, failed, body = std::move(body)]() mutable {
    try {
      // An exception leaving a thread function would end the whole process, so it is caught and
      // logged here.
      body();
    } catch (const std::exception& e) {
      OVIX_LOG_DEBUG(target, "[{}] {}: {}", name, failed, e.what());
    }
  }).detach();
}

}  // namespace

void start_glove_error_code_log(const std::string& name, const OvixDevice& device) {
  // Registered on the caller's thread, so the entry exists before the task runs and before this
  // function returns.
  auto raised = register_sdk_raised_codes(name, device.serial_number());
  start_task(kGloveTarget, name, [name, device, raised] { run_glove_task(name, device, raised); });
}

void start_hand_error_code_log(const std::string& name, const OvixDevice& device) {
  if (offers(device, "hms_codes", client::kAccessSub)) {
    start_task(kHandTarget, name, [name, device] { run_hand_task(name, device); });
  }
  // The period stream only feeds telemetry: without a started telemetry it is not opened.
  if (offers(device, "mtbd_periods", client::kAccessSub) && telemetry_sink_initialised()) {
    // Without a telemetry identity for this device no thread is started. The code log above does
    // not depend on it.
    if (auto telemetry = code_telemetry_of(device)) {
      start_task(kHandTarget, name,
                 [name, device, telemetry = *telemetry] { run_mtbd_task(name, device, telemetry); },
                 "period stream task failed to start");
    }
  }
}

}  // namespace ovix::sdk

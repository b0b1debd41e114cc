#include "cli/probe.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/session.hpp"
#include "commands/sdk_error_code.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {
namespace {

using ProbeClock = std::chrono::steady_clock;

/// The options of a probe: the exclusive session values without automatic time sync, fitted
/// to the probe's time-out. No shared-session fallback, so that a device another program
/// holds shows as busy instead of being joined.
sdk::SdkConnectOptions probe_options(std::chrono::nanoseconds timeout) {
  SessionOptions options = connect_options_for_timeout(exclusive_session_options(), timeout);
  options.auto_time_sync_interval_ms.reset();
  return sdk_options_of(options);
}

/// The probe itself, blocking: connect, read what the device says, release.
ProbeOutcome probe_now(sdk::SdkManager& manager, const sdk::ConnectTarget& target,
                       const std::string& key, std::chrono::nanoseconds timeout) {
  const std::string name = "cli_probe_" + probe_connection_name(key);
  auto connected = manager.connect(name, target, probe_options(timeout));
  ProbeOutcome outcome;
  if (!connected) {
    if (sdk_error_code(connected.error()) == CliErrorCode::SessionHeld) {
      outcome.kind = ProbeOutcome::Kind::Busy;
      outcome.transport = "Udp";
    } else {
      outcome.kind = ProbeOutcome::Kind::NoResponse;
      outcome.message = connected.error().message();
    }
    return outcome;
  }
  outcome.kind = ProbeOutcome::Kind::Answered;
  outcome.serial_number = connected->serial_number();
  outcome.transport = "Udp";
  if (const auto& connection = connected->connection()) {
    outcome.transport = std::string(client::debug_name(connection->device_info().transport));
  }
  outcome.firmware_version = connected_firmware_version(*connected);
  (void)manager.disconnect_if_current(name, connected->connection());
  return outcome;
}

/// What the probe threads and the waiting caller share.
struct Shared {
  std::mutex mutex;
  std::vector<std::optional<ProbeOutcome>> results;
  std::atomic<std::size_t> next{0};
};

void name_probe_thread() { pthread_setname_np(pthread_self(), "ovix-probe-addr"); }

}  // namespace

std::string probe_connection_name(std::string_view address) {
  std::string out(address);
  for (char& c : out) {
    if (c == '.' || c == '/') c = '_';
  }
  return out;
}

ProbeOutcome probe_address(sdk::SdkManager& manager, const std::string& address,
                           std::chrono::nanoseconds timeout) {
  FoundDevice device;
  device.address = address;
  device.transport = "Udp";
  return probe_devices(manager, {device}, timeout).front();
}

std::vector<ProbeOutcome> probe_devices(sdk::SdkManager& manager,
                                        const std::vector<FoundDevice>& devices,
                                        std::chrono::nanoseconds timeout) {
  std::vector<ProbeOutcome> out(devices.size());
  if (devices.empty()) return out;
  if (device_io_disabled()) {
    for (ProbeOutcome& o : out) {
      o.kind = ProbeOutcome::Kind::NoResponse;
      o.message = "device transport disabled for tests";
    }
    return out;
  }
  // A network device is probed at its address, any other (USB) by its serial number.
  std::vector<std::pair<sdk::ConnectTarget, std::string>> targets;
  for (const FoundDevice& d : devices) {
    const unsigned kind = transport_kind_of(d.transport);
    if (kind == 0 || (kind == 2 && !d.address.starts_with("zenoh://"))) {
      std::string address = connect_address_text(d);
      if (std::string_view(address).starts_with("udp://")) address.erase(0, 6);
      targets.emplace_back(sdk::ByAddress{address}, address);
    } else {
      targets.emplace_back(sdk::BySerialNumber{d.serial_number}, d.serial_number);
    }
  }
  auto shared = std::make_shared<Shared>();
  shared->results.resize(devices.size());
  const auto deadline = ProbeClock::now() + timeout;
  const std::size_t workers = std::min(kMaxParallelProbes, devices.size());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    // A connect is given the time left and cannot be cancelled: one that answers after the
    // deadline is dropped. The workers use the caller's manager, so they are joined before the
    // caller goes on to release it.
    threads.emplace_back([shared, targets, deadline, &manager] {
      name_probe_thread();
      for (;;) {
        const std::size_t i = shared->next.fetch_add(1);
        if (i >= targets.size()) return;
        const auto left = deadline - ProbeClock::now();
        std::optional<ProbeOutcome> result;
        if (left > ProbeClock::duration::zero()) {
          result = probe_now(manager, targets[i].first, targets[i].second,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        }
        std::lock_guard lock(shared->mutex);
        if (ProbeClock::now() <= deadline) shared->results[i] = std::move(result);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard lock(shared->mutex);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (shared->results[i]) {
      out[i] = *shared->results[i];
    } else {
      out[i].kind = ProbeOutcome::Kind::TimedOut;
    }
  }
  return out;
}

}  // namespace ovix::cli

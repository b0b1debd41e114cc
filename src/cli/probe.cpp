#include "cli/probe.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/thread_name.hpp"
#include "cli/session.hpp"
#include "cli/target.hpp"
#include "cli/unless_interrupted.hpp"
#include "commands/common/sdk_error_code.hpp"
#include "output/diagnostics.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {
namespace {

using ProbeClock = std::chrono::steady_clock;

constexpr std::string_view kAddressProbeName = "cli_probe_address";

constexpr const char* kCleanupIncomplete =
    "probe cleanup is incomplete; session release is unconfirmed; the next command may find the "
    "device busy";
constexpr const char* kCleanupLocal =
    "probe cleanup completed locally; peer session release is unconfirmed; the next command may "
    "find the device busy";

std::string transport_of(const sdk::OvixDevice& device) {
  if (const auto& connection = device.connection())
    return probe_transport_text(connection->device_info().transport);
  return "udp";  // a device opened by address whose record carries no transport
}

bool held(const sdk::SdkError& error) { return sdk_error_code(error) == CliErrorCode::SessionHeld; }

// A one-shot slot the probe thread fills and the caller waits on; `closed` when the thread
// ended without filling it.
template <class T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> value;
  bool closed = false;

  void send(T v) {
    std::lock_guard lock(mutex);
    if (!value && !closed) value = std::move(v);
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  /// The value, none when closed empty or at the deadline; `timed_out` tells which.
  std::optional<T> wait_until(ProbeClock::time_point deadline, bool& timed_out) {
    std::unique_lock lock(mutex);
    timed_out = !changed.wait_until(lock, deadline, [&] { return value.has_value() || closed; });
    return value;
  }
};

struct AddressShared {
  OneShot<AddressProbeOutcome> outcome;
  OneShot<bool> cleanup;
};

}  // namespace

std::string probe_transport_text(client::DeviceTransport transport) {
  switch (transport) {
    case client::DeviceTransport::Udp:
      return "udp";
    case client::DeviceTransport::Usb:
    case client::DeviceTransport::Native:
      return "usb";
    case client::DeviceTransport::Zenoh:
      return "zenoh";
  }
  std::string name(client::debug_name(transport));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string probe_transport_guess(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return "usb";
  std::string_view port = address.substr(colon + 1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty() || port.size() > 5) return "usb";
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return "usb";
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 ? "udp" : "usb";
}

std::string probe_connection_name(std::string_view address) {
  std::string out(address);
  for (char& c : out) {
    if (c == '.' || c == '/') c = '_';
  }
  return out;
}

std::string serial_probe_client_name(std::string_view serial_number) {
  return "cli_probe_" + probe_connection_name(serial_number);
}

sdk::SdkConnectOptions address_probe_options(std::chrono::nanoseconds timeout) {
  SessionOptions options = connect_options_for_timeout(exclusive_session_options(), timeout);
  options.auto_time_sync_interval_ms.reset();
  return sdk_options_of(options);
}

sdk::SdkConnectOptions serial_probe_options(std::chrono::nanoseconds timeout) {
  SessionOptions options = exclusive_session_options();
  options.auto_time_sync_interval_ms.reset();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  options.handshake_attempt_timeout_ms =
      static_cast<std::uint16_t>(std::clamp<long long>(ms / 4, 1, 250));
  options.handshake_retries = 3;
  return sdk_options_of(options);
}

AddressProbeOutcome probe_address(sdk::SdkManager& manager, const std::string& address,
                                  std::chrono::nanoseconds timeout, bool device_io_off) {
  AddressProbeOutcome out;
  if (device_io_off) {
    out.kind = AddressProbeOutcome::Kind::Failed;
    out.message = "device transport disabled for tests";
    return out;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return out;  // NotProbed
  std::string target = address;
  if (std::string_view(target).starts_with("udp://")) target.erase(0, 6);
  const auto deadline = ProbeClock::now() + timeout;
  auto shared = std::make_shared<AddressShared>();
  const sdk::SdkConnectOptions options = address_probe_options(timeout);
  // Joined on every return: the thread uses `manager`, which may be gone once we return. Its
  // handshake shares the time-out, so a wait that gave up at the deadline is not held long.
  std::jthread worker;
  try {
    worker = std::jthread([shared, target, options, &manager] {
      base::name_this_thread("ovix-probe-addr");
      const std::string name(kAddressProbeName);
      auto connected = manager.connect(name, sdk::ByAddress{target}, options);
      if (!connected) {
        AddressProbeOutcome failed;
        if (connected.error().kind() == sdk::SdkError::Kind::ConnectionTimeout) {
          // The handshake shares the probe's time: a device silent until then is unprobed,
          // whichever of the two waits ends first.
          shared->outcome.send(AddressProbeOutcome{});
          shared->cleanup.close();
          return;
        }
        if (held(connected.error())) {
          failed.kind = AddressProbeOutcome::Kind::Held;
          failed.transport = probe_transport_guess(target);
        } else {
          failed.kind = AddressProbeOutcome::Kind::Failed;
          failed.message = connected.error().message();
        }
        shared->outcome.send(std::move(failed));
        shared->cleanup.close();
        return;
      }
      AddressProbeOutcome reached;
      reached.kind = AddressProbeOutcome::Kind::Reachable;
      reached.serial_number = connected->serial_number();
      reached.transport = transport_of(*connected);
      reached.firmware_version = connected_firmware_version(*connected);
      shared->outcome.send(std::move(reached));
      if (auto released = connected->disconnect(); !released) {
        print_warning("probe disconnect failed: " + released.error().message());
      }
      shared->cleanup.send(true);
    });
  } catch (const std::system_error& e) {
    out.kind = AddressProbeOutcome::Kind::Failed;
    out.message = std::string("failed to spawn probe thread: ") + e.what();
    return out;
  }
  bool timed_out = false;
  auto got = shared->outcome.wait_until(deadline, timed_out);
  if (timed_out) return out;  // NotProbed
  if (!got) {
    out.kind = AddressProbeOutcome::Kind::Failed;
    out.message = "probe thread exited unexpectedly";
    return out;
  }
  if (got->kind != AddressProbeOutcome::Kind::Reachable) return std::move(*got);
  bool cleanup_late = false;
  const auto cleaned = shared->cleanup.wait_until(deadline, cleanup_late);
  if (!cleaned) {
    print_warning(kCleanupIncomplete);
  } else if (got->transport == "udp") {
    print_warning(kCleanupLocal);
  }
  return std::move(*got);
}

std::map<std::string, SerialProbeOutcome> probe_serial_numbers(
    sdk::SdkManager& manager, const std::vector<std::string>& serial_numbers,
    std::chrono::nanoseconds timeout, bool device_io_off) {
  std::map<std::string, SerialProbeOutcome> out;
  if (device_io_off) {
    for (const auto& sn : serial_numbers) {
      out[sn] = {SerialProbeOutcome::Kind::Failed, std::nullopt, false,
                 "device transport disabled for tests"};
    }
    return out;
  }
  const auto deadline = ProbeClock::now() + timeout;
  const sdk::SdkConnectOptions options = serial_probe_options(timeout);
  // Each device once: two probes of one serial number at once would each find the device held
  // by the other and report it held by another client.
  std::vector<std::string> distinct;
  distinct.reserve(serial_numbers.size());
  for (const auto& sn : serial_numbers) {
    if (std::find(distinct.begin(), distinct.end(), sn) == distinct.end()) distinct.push_back(sn);
  }
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  const std::size_t workers = std::min(kMaxParallelProbes, distinct.size());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  const auto work = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= distinct.size()) return;
      const std::string& sn = distinct[i];
      SerialProbeOutcome outcome;
      if (ProbeClock::now() < deadline) {
        auto connected =
            manager.connect(serial_probe_client_name(sn), sdk::BySerialNumber{sn}, options);
        if (!connected) {
          if (held(connected.error())) {
            outcome.kind = SerialProbeOutcome::Kind::Held;
          } else {
            outcome.kind = SerialProbeOutcome::Kind::Failed;
            outcome.message = connected.error().message();
          }
        } else {
          outcome.kind = SerialProbeOutcome::Kind::Reachable;
          outcome.firmware_version = connected_firmware_version(*connected);
          outcome.serial_matches = connected->serial_number() == sn;
          (void)connected->disconnect();
        }
      }
      std::lock_guard lock(mutex);
      out[sn] = std::move(outcome);
    }
  };
  for (std::size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the workers started take the rest
    }
  }
  if (threads.empty()) work();  // none could start: probed here, one after the other
  for (auto& t : threads) t.join();
  return out;
}

std::optional<AddressProbeOutcome> probe_address_unless_interrupted(
    sdk::SdkManager& manager, const std::string& address, std::chrono::nanoseconds timeout) {
  std::function<AddressProbeOutcome()> probe = [&manager, address, timeout] {
    return probe_address(manager, address, timeout);
  };
  auto probed = run_unless_interrupted(std::move(probe));
  if (!probed) {
    end_sessions_quickly(manager, {std::string(kAddressProbeName)});
    return std::nullopt;
  }
  if (!*probed) throw std::runtime_error(probed->error());
  return std::move(**probed);
}

std::optional<std::map<std::string, SerialProbeOutcome>> probe_serial_numbers_unless_interrupted(
    sdk::SdkManager& manager, const std::vector<std::string>& serial_numbers,
    std::chrono::nanoseconds timeout) {
  std::function<std::map<std::string, SerialProbeOutcome>()> probe = [&manager, serial_numbers,
                                                                      timeout] {
    return probe_serial_numbers(manager, serial_numbers, timeout);
  };
  auto probed = run_unless_interrupted(std::move(probe));
  if (!probed) {
    std::vector<std::string> names;
    for (const std::string& sn : serial_numbers) names.push_back(serial_probe_client_name(sn));
    end_sessions_quickly(manager, names);
    return std::nullopt;
  }
  if (!*probed) throw std::runtime_error(probed->error());
  return std::move(**probed);
}

}  // namespace ovix::cli

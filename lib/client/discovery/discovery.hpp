#pragma once

// Device discovery: a DISCOVER request on every serial port of the device's USB interface, a
// DISCOVER broadcast from every local IPv4 interface, and the Zenoh liveliness scan, merged
// into one list of device records. Nothing here fails: a scan that cannot run finds nothing
// and says why in the log (target "ovix_client::discovery").

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel/oneshot.hpp"
#include "base/log/log.hpp"
#include "base/thread_name.hpp"
#include "client/retry.hpp"
#include "client/transport/link.hpp"
#include "platform/serial_port.hpp"

namespace ovix::client {

inline constexpr std::string_view kBroadcastTarget = "255.255.255.255";
inline constexpr std::uint16_t kDiscoveryPort = 50000;
inline constexpr std::chrono::milliseconds kUdpProbeTimeout{400};
inline constexpr std::chrono::milliseconds kUsbOpenTimeout{500};
inline constexpr std::chrono::milliseconds kUsbReplyWindow{500};
inline constexpr std::chrono::milliseconds kUsbReadTimeout{50};
inline constexpr std::chrono::seconds kZenohScanHardTimeout{8};
inline constexpr std::uint16_t kZenohDefaultPort = 7447;

/// What one DISCOVER reply says about its device.
struct DiscoverReply {
  /// The 16 serial bytes as UTF-8 (invalid sequences as U+FFFD), trailing NULs removed.
  /// Outside input: kept exactly as received, never used to build a path.
  std::string serial_number;
  /// "a.b.c.d:port" of the device's protocol endpoint; none when the port is 0.
  std::optional<std::string> endpoint;
  std::uint16_t device_type = 0;
  /// 0 left, 1 right, 2 unknown.
  std::uint8_t handedness = kHandUnknown;
  std::uint8_t fw_major = 0;
  std::uint8_t fw_minor = 0;
  std::uint8_t fw_patch = 0;

  friend bool operator==(const DiscoverReply&, const DiscoverReply&) = default;
};

/// A DISCOVER request (sequence 1) naming `reply_port`, encoded; none when it cannot be built.
std::optional<std::vector<std::uint8_t>> encode_discover_request(std::uint16_t reply_port);

/// Decodes one frame as a DISCOVER reply; none for a bad frame (length, magic, version, CRC),
/// another message type, an undecodable body or a nonzero status.
std::optional<DiscoverReply> parse_discover_reply(std::span<const std::uint8_t> frame);

/// Whether two dotted IPv4 texts share their first three parts (compared as text).
bool same_subnet(std::string_view a, std::string_view b);

/// The device id of a liveliness key "ovix/<id>/@alive", or none.
std::optional<std::string> device_id_from_alive_key(std::string_view key);

/// Removes duplicates by serial number ('.' read as '_'), keeping first-seen order: a direct
/// entry replaces a "zenoh://" one, and a known hand side fills an unknown one.
std::vector<DeviceInfo> merge_discovered_devices(std::vector<DeviceInfo> devices);

/// Where the scans look, and their time limits; tests point them at loopback and fakes.
struct DiscoveryOptions {
  platform::SerialRoots serial_roots;
  /// (interface name, IPv4 address) pairs to broadcast from; none: the host's interfaces
  /// without 127.x addresses.
  std::optional<std::vector<std::pair<std::string, std::string>>> interfaces;
  std::string broadcast_target{kBroadcastTarget};
  std::uint16_t port = kDiscoveryPort;
  std::chrono::milliseconds udp_timeout = kUdpProbeTimeout;
  std::chrono::milliseconds usb_reply_window = kUsbReplyWindow;
  std::chrono::milliseconds zenoh_hard_timeout = kZenohScanHardTimeout;
  /// The one device a scan looks for (a reconnect's), by serial number. The scan ends early
  /// only with an answer that a scan of every answer would keep for that device: the USB or
  /// UDP leg that has it ends the other one; a broadcast ends at the device's answer when it
  /// came through an interface on the device's subnet (or through the last interface), else
  /// the next interfaces are asked and the one on the device's subnet is preferred as always;
  /// the Zenoh part is not waited for once a direct leg has it (a direct entry is kept over a
  /// shared one). None: every answer within the windows is collected.
  std::optional<std::string> wanted_serial;
  /// When set, no part of the scan (USB, UDP or Zenoh) is waited for past this moment (a
  /// reconnect's remaining budget).
  std::optional<std::chrono::steady_clock::time_point> ends_by;
};

/// A serial port of the device's USB interface that a USB scan could not open.
struct UnopenedUsbPort {
  std::string port;  ///< "/dev/ttyACM0"
  /// "held by another process", or the system's text ("Permission denied").
  std::string reason;
  /// Another process holds the port: the device is listed through that process's share.
  bool held = false;
  /// This user may not open the port (EACCES, EPERM).
  bool denied = false;

  friend bool operator==(const UnopenedUsbPort&, const UnopenedUsbPort&) = default;
};

/// The ports that the latest USB scan of this process could not open, in port order; empty
/// before any scan. Thread-safe.
std::vector<UnopenedUsbPort> usb_ports_not_opened();

/// Sends DISCOVER on one serial port and waits for a reply within the reply window: the
/// reply's serial number and device type (0 when above 3), or none.
std::optional<std::pair<std::string, std::uint8_t>> probe_usb_port(
    const std::string& port_name, const DiscoveryOptions& options = {});

/// The USB devices that answered, one probe after another.
std::vector<DeviceInfo> usb_scan(const DiscoveryOptions& options = {});

/// The devices that answered a broadcast from each interface, one interface after another;
/// a device seen on several interfaces is kept once, preferring the interface on its subnet.
std::vector<DeviceInfo> udp_broadcast_scan(const DiscoveryOptions& options = {});

/// The devices with a Zenoh liveliness token. This build has no Zenoh session, so the scan
/// logs that the session is unavailable and finds nothing.
std::vector<DeviceInfo> scan_zenoh();

/// Runs the three scans side by side (Zenoh bounded by the hard time-out and `ends_by`),
/// concatenates USB, UDP and Zenoh entries, merges them and logs one line per device. Blocks
/// the caller. With a wanted serial number, the leg that found that device ends the other one,
/// and the Zenoh part is not waited for once a direct leg found it. The
/// broadcast sockets are made on the calling thread, so the scan looks at the interfaces of
/// that thread's network namespace; the USB and UDP legs' I/O then runs on the caller's
/// runtime (the process-wide one outside any runtime). A leg that fails is logged and left out.
std::vector<DeviceInfo> discover_devices(const DiscoveryOptions& options = {});

namespace internal {
/// Set while a Zenoh scan thread runs; at most one runs per process.
std::atomic<bool>& zenoh_scan_in_flight();
void log_zenoh_scan_skipped();
void log_zenoh_scan_timed_out(std::chrono::milliseconds bound);
void log_zenoh_scan_cut();
void log_zenoh_scan_ended_without_result();
void log_zenoh_scan_not_started(std::string_view why);
void log_zenoh_scan_failed(std::string_view why);
}  // namespace internal

/// A scan started on a detached thread of its own, unless another such scan still runs (then
/// it finds nothing, with a warning). `wait` gives its list, waiting until `hard_timeout` after
/// the start at most (then an empty list, with a warning; the thread keeps the in-flight flag
/// until its body returns), and not past `ends_by` when one is given (then an empty list, with
/// a debug line: the scan's caller has no time left for it).
template <class T>
class BoundedZenohScan {
 public:
  BoundedZenohScan(std::function<std::vector<T>()> body, std::chrono::milliseconds hard_timeout,
                   std::optional<std::chrono::steady_clock::time_point> ends_by = std::nullopt)
      : hard_timeout_(hard_timeout),
        deadline_(std::chrono::steady_clock::now() + hard_timeout),
        cut_(ends_by && *ends_by < deadline_) {
    if (cut_) deadline_ = *ends_by;
    if (internal::zenoh_scan_in_flight().exchange(true)) {
      internal::log_zenoh_scan_skipped();
      return;
    }
    auto [tx, rx] = base::channel::make_oneshot<std::vector<T>>();
    try {
      std::thread([body = std::move(body), tx = std::move(tx)]() mutable {
        base::name_this_thread("ovix-discovery");
        std::optional<std::vector<T>> result;
        try {
          result = body();
        } catch (const std::exception& e) {
          internal::log_zenoh_scan_failed(e.what());  // the waiter then reports the missing list
        } catch (...) {
          // Ends without a result; the waiter reports it.
        }
        internal::zenoh_scan_in_flight().store(false);
        if (result) (void)tx.send(std::move(*result));
      }).detach();
    } catch (const std::system_error& e) {
      internal::zenoh_scan_in_flight().store(false);
      internal::log_zenoh_scan_not_started(e.what());
      return;
    }
    rx_.emplace(std::move(rx));
  }

  std::vector<T> wait() {
    if (!rx_) return {};
    const auto left = std::max(deadline_ - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    auto got = rx_->recv_for(left);
    rx_.reset();
    if (got) return std::move(*got);
    if (got.error().code == base::channel::ChannelErrc::TimedOut && cut_) {
      internal::log_zenoh_scan_cut();
    } else if (got.error().code == base::channel::ChannelErrc::TimedOut) {
      internal::log_zenoh_scan_timed_out(hard_timeout_);
    } else {
      internal::log_zenoh_scan_ended_without_result();
    }
    return {};
  }

 private:
  std::chrono::milliseconds hard_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  bool cut_ = false;  // the deadline is the caller's end, before the hard time-out
  std::optional<base::channel::OneshotReceiver<std::vector<T>>> rx_;
};

/// A `BoundedZenohScan` of `body`, waited for at once.
template <class T>
std::vector<T> run_bounded_zenoh_scan(
    std::function<std::vector<T>()> body,
    std::chrono::milliseconds hard_timeout = kZenohScanHardTimeout,
    std::optional<std::chrono::steady_clock::time_point> ends_by = std::nullopt) {
  return BoundedZenohScan<T>(std::move(body), hard_timeout, ends_by).wait();
}

}  // namespace ovix::client

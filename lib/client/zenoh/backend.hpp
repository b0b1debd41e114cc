#pragma once

// The client side of a device connection that runs over a shared session instead of the
// device protocol: requests become proxy queries on the device's keys, streams become
// subscribers, and every operation runs on the backend's own runtime.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/device/time_sync.hpp"
#include "client/error.hpp"
#include "client/join.hpp"
#include "client/manager/native_backend.hpp"
#include "client/message/command.hpp"
#include "client/runtime.hpp"
#include "client/stop_deadline.hpp"
#include "client/zenoh/proxy.hpp"

namespace ovix::client::zenoh {

inline constexpr std::string_view kBackendLogTarget = "ovix_client::backend";
inline constexpr std::size_t kSubscriptionCapacity = 4096;
inline constexpr std::size_t kStreamCommandCapacity = 64;
inline constexpr std::chrono::milliseconds kAutoTimeSyncInterval = std::chrono::seconds(30);

/// Microseconds since 1970 and the remainder below one microsecond in units of 100 ns; a clock
/// before 1970 reads as 0 microseconds.
std::pair<std::uint64_t, std::uint8_t> wall_clock_micros();

/// One time synchronisation with the device's time-sync queryable: probe, offset, apply; the
/// accepted correction is stored in `correction`. The awaitable form copies `proxy`;
/// `correction` must outlive it.
asio::awaitable<Result<TimeSyncResult, ClientError>> async_zenoh_time_sync(
    ZenohProxy proxy, std::atomic<std::int64_t>& correction);
Result<TimeSyncResult, ClientError> zenoh_time_sync(const ZenohProxy& proxy,
                                                    std::atomic<std::int64_t>& correction);

class ZenohBackend : public std::enable_shared_from_this<ZenohBackend> {
 public:
  /// `runtime` is the backend's own (several workers); with `run_time_sync` the automatic
  /// time synchronisation starts on it (every `time_sync_interval` after a first success).
  static std::shared_ptr<ZenohBackend> create(
      ZenohProxy proxy, std::shared_ptr<Runtime> runtime, bool run_time_sync,
      std::chrono::milliseconds time_sync_interval = kAutoTimeSyncInterval);
  /// Releasing the backend shuts its runtime down (in the background when released on a
  /// runtime worker).
  ~ZenohBackend();
  ZenohBackend(const ZenohBackend&) = delete;
  ZenohBackend& operator=(const ZenohBackend&) = delete;

  bool is_connected() const { return connected_.load(std::memory_order_acquire); }
  std::shared_ptr<Runtime> runtime_handle() const { return runtime_; }
  const ZenohProxy& proxy() const { return proxy_; }

  Result<std::vector<std::uint8_t>, ClientError> get(std::string_view path) const;
  Result<void, ClientError> set(std::string_view path, std::span<const std::uint8_t> value) const;
  Result<std::vector<std::uint8_t>, ClientError> call(std::string_view path,
                                                      std::span<const std::uint8_t> payload) const;
  /// A stream id (unique per backend until the 16-bit counter wraps) and a receiver of the
  /// path's samples; subscribers of one path share one session subscriber.
  Result<std::pair<std::uint16_t, StreamReceiver>, ClientError> subscribe(std::string_view path);
  Result<TimeSyncResult, ClientError> time_sync() const;
  /// Ends the connection: time sync stopped (an exchange in flight is abandoned, and none
  /// starts after the return), forwarding stopped, subscriptions dropped, the backend's own
  /// session closed (never the process's shared session).
  void close();
  /// The next `close` leaves the open streams fed while the backend is on the process's
  /// shared session: a link replaced by another to the same device keys hands its streams on
  /// without a gap. They end when their last receiver goes, or with the backend.
  void keep_streams_through_close() { keep_streams_.store(true); }

  /// The number of paths with a live session subscriber (for tests).
  std::size_t subscription_count() const;

 private:
  ZenohBackend(ZenohProxy proxy, std::shared_ptr<Runtime> runtime);
  struct Subscription;
  /// Runs `op` on the backend's runtime and waits for it.
  template <class T>
  T run(asio::awaitable<T> op) const;
  void remove_subscription(const std::string& path, const Subscription* which);

  /// A peer that shares the device may hold it for this process until the backend closes.
  DeviceHold device_hold_;
  ZenohProxy proxy_;
  std::shared_ptr<Runtime> runtime_;
  mutable std::shared_mutex subscriptions_lock_;
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
  std::shared_ptr<std::atomic<std::int64_t>> correction_;
  base::channel::CancellationToken stop_;  // ends the time-sync task
  JoinHandle time_sync_task_;
  std::atomic<std::uint16_t> next_stream_id_{1};
  std::atomic<bool> connected_{true};
  std::atomic<bool> keep_streams_{false};
};

/// The backend as a client manager's operations table (get, set, subscribe, publish, close,
/// is_open), with `table` as the device's resource table. `bridged`: the device is shared by
/// another process's bridge, so its publications are refused (see `RawZenohPublisher`).
std::shared_ptr<NativeBackend> as_native_backend(std::shared_ptr<ZenohBackend> backend,
                                                 CapabilityTable table, bool bridged);

/// Puts raw payloads on one topic of a device reached over a shared session.
class RawZenohPublisher {
 public:
  /// `bridged`: the device is shared by another process's bridge (which never puts into the
  /// device), not a device that speaks the session protocol itself.
  RawZenohPublisher(std::shared_ptr<ZenohBackend> backend, std::string path, bool bridged);
  /// Fails with `Disconnected` once the connection is closed, with the bridge's "direct_only:
  /// ..." text for a bridged device, with the put error's text as `Protocol` otherwise.
  Result<void, ClientError> publish(std::span<const std::uint8_t> payload) const;

 private:
  std::shared_ptr<ZenohBackend> backend_;
  std::string path_;
  bool bridged_ = false;
};

}  // namespace ovix::client::zenoh

#pragma once

// Sharing a directly connected device with the other processes of this host: the bridge
// answers capability and GET queries on the device's keys, forwards the device's topics while
// someone subscribes to them, and announces the device with its alive token.

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/runtime.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::client::zenoh {

inline constexpr std::string_view kBridgeLogTarget = "ovix_client::zenoh::bridge";
inline constexpr std::string_view kBridgeQueryLogTarget = "ovix_client::zenoh::bridge::query";
inline constexpr std::string_view kBridgeSubscriptionsLogTarget =
    "ovix_client::zenoh::bridge::subscriptions";
inline constexpr std::string_view kSdkManagerLogTarget = "ovix_sdk::manager";

/// Queue capacities and the limits of the query service.
inline constexpr std::size_t kBridgeQueueCapacity = 64;
inline constexpr std::size_t kBridgeMaxGets = 4;
inline constexpr auto kBridgeQueryStaleAfter = std::chrono::seconds(1);

/// The process's bridge runtime: two workers named "ovix-bridge", built on first use; a failed
/// build is kept as the error "Bridge runtime: {}".
Result<std::shared_ptr<Runtime>, std::string> bridge_runtime();

/// The full capability response of a connected device as compact JSON: its resources (format
/// "postcard", no schema), its nodes, its device type number, firmware and serial number.
std::string blocking_bridge_snapshot(const ClientManager& connection);

/// The permit that keeps the bridge starts of one process apart. It is a flag under a mutex,
/// not a mutex: the holder may hand it to another thread, which then gives it back.
class BridgeStartPermit {
 public:
  /// The permit while held; destroying (or `release`) gives it back, from any thread.
  class Held {
   public:
    Held(Held&& other) noexcept : permit_(std::exchange(other.permit_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() { release(); }
    void release();

   private:
    friend class BridgeStartPermit;
    explicit Held(BridgeStartPermit* permit) : permit_(permit) {}
    BridgeStartPermit* permit_;
  };

  /// Takes the permit, waiting while it is held; nullopt when `cancel` is cancelled first.
  std::optional<Held> acquire(const base::channel::CancellationToken& cancel);
  /// Takes it only when free.
  std::optional<Held> try_acquire();
  /// `acquire` for a task: the waiting task holds no thread while another start holds it.
  asio::awaitable<std::optional<Held>> async_acquire(base::channel::CancellationToken cancel);

  /// The one permit of the process's bridge starts.
  static BridgeStartPermit& process();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  bool held_ = false;
};

/// One running bridge: its query service and its subscriptions task (the main task) are tasks
/// of the bridge runtime, as are the forwarding of each watched topic and the GETs, whose
/// device requests run on threads of their own. Destroying it stops it.
class DeviceBridge {
 public:
  using Started = Result<std::unique_ptr<DeviceBridge>, std::string>;
  /// Starts sharing `connection`'s device. Starts of one process never overlap. A `cancel`
  /// token cancelled before the start is done ends it with "Bridge startup cancelled" and
  /// leaves nothing declared. Blocks the calling thread until the start is done.
  static Started start(
      std::shared_ptr<ClientManager> connection,
      base::channel::CancellationToken cancel = base::channel::CancellationToken());
  /// `start` as a task; it runs its declarations where it is awaited, so await it on the
  /// bridge runtime.
  static asio::awaitable<Started> async_start(std::shared_ptr<ClientManager> connection,
                                              base::channel::CancellationToken cancel);
  ~DeviceBridge();
  DeviceBridge(const DeviceBridge&) = delete;
  DeviceBridge& operator=(const DeviceBridge&) = delete;

  /// Asks every bridge task to stop and waits for the main task: queued queries are answered
  /// "device_error:Disconnected", "offline" goes to the status key, the declarations go.
  void stop();
  /// `stop` as a task.
  asio::awaitable<void> async_stop();
  const std::string& device_key_id() const;
  /// True once the bridge's tasks have ended (stopped, or the device's connection was lost).
  bool ended() const;

  struct State;

 private:
  explicit DeviceBridge(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// The run task of one shared device: starts the bridge, waits for `shutdown`, stops it, with
/// the manager's log lines. Await it on the bridge runtime.
asio::awaitable<void> device_bridge_task(std::string name,
                                         std::shared_ptr<ClientManager> connection,
                                         base::channel::CancellationToken shutdown);
/// `device_bridge_task` run on the bridge runtime; blocks the calling thread until it has ended.
void run_device_bridge(const std::string& name, std::shared_ptr<ClientManager> connection,
                       base::channel::CancellationToken shutdown);

}  // namespace ovix::client::zenoh

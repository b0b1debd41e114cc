#pragma once

// The SDK's entry object: one process-wide manager that scans for devices, connects them
// under names the caller chooses, starts and stops the per-device work, and releases devices.
//
// Lock order: the per-device lock of a name first, then at most one registry lock at a time;
// the user operation lock before any registry lock. No lock is held across a client call that
// waits on a device, nor across the bridge wait of a release.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel/broadcast.hpp"
#include "base/channel/cancellation.hpp"
#include "base/result.hpp"
#include "client/discovery/discovery.hpp"
#include "client/error.hpp"
#include "client/manager/registry.hpp"
#include "client/manager/scan.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/error.hpp"
#include "sdk/manager/sharing_hooks.hpp"
#include "sdk/sharing/host.hpp"
#include "sdk/storage/user_registry.hpp"

namespace ovix::sdk {

/// One device of the most recent scan, as the manager keeps it.
struct DiscoveryRecord {
  std::string address;  ///< "zenoh://"-prefixed for a device found through Zenoh
  std::string serial_number;
  std::optional<std::string> firmware_version;
  std::optional<std::string> local_ip;
  std::uint8_t handedness = 2;  ///< 0 left, 1 right, 2 unknown
  client::DeviceTransport transport = client::DeviceTransport::Udp;
  std::uint8_t device_type = 0;

  friend bool operator==(const DiscoveryRecord&, const DiscoveryRecord&) = default;
};

DiscoveryRecord discovery_record_from(const client::ScannedDevice& device);

/// The serial number of the first record reached through Zenoh (transport 2) whose address
/// is exactly `address`; none when no record is.
std::optional<std::string> find_zenoh_record(const std::vector<DiscoveryRecord>& records,
                                             std::string_view address);

/// The options of one connect; `SdkConnectOptions{}` are the defaults.
struct SdkConnectOptions {
  std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
  /// The handshake's per-attempt time-out and retries: their budget, (retries + 1) x the
  /// attempt time-out, bounds the connection's requests when it is shorter than the client's
  /// own bound (3.5 s); none: the client's bound.
  std::optional<std::uint16_t> handshake_attempt_timeout_ms;
  std::optional<std::uint16_t> handshake_retries;
  std::optional<std::string> zenoh_connect_endpoint;
  std::uint16_t heartbeat_interval_ms = 1000;
  std::uint16_t heartbeat_miss_limit = 3;
  std::uint16_t zenoh_lease_interval_ms = 1000;
  bool zenoh_sharing = true;
  bool attach_only = false;
  std::uint8_t zenoh_session_role = kZenohRoleAuto;
  std::uint8_t zenoh_lease_multiplier = 3;
  /// How long a connect that the device refuses because it holds another session is tried
  /// again, one heartbeat time-out (interval x miss limit) after each refusal; none: not tried
  /// again. After such a refusal the wait for a share of the device is bounded by it too (and
  /// by two heartbeat time-outs).
  std::optional<std::chrono::milliseconds> held_retry_within;
  /// After any failed direct connect, the wait for a share of the device only when one is
  /// present now (a takeover: the process that shared the device has just gone). Without it,
  /// only a refusal because the device holds a session skips the wait while nobody shares it.
  bool share_wait_only_when_shared = false;
};

/// What a connect is aimed at.
struct BySerialNumber {
  std::string serial_number;
};
struct ByAddress {
  std::string address;  ///< without scheme
};
struct NativeTarget {
  std::string device;  ///< a serial number, or what follows the native USB prefix
  bool with_tactile_glove = false;
};
struct ByHandedness {
  std::uint8_t handedness = 0;     ///< 0 left, 1 right
  std::uint8_t device_type = 255;  ///< 255: any type
};
using ConnectTarget = std::variant<BySerialNumber, ByAddress, NativeTarget, ByHandedness>;

/// The one record a handedness target names among scanned `records`: duplicates of one serial
/// number are merged (a direct address replaces a "zenoh://" one, a known hand side is kept),
/// then the records of the wanted type (4 and above count as 0; 255 any) with a serial number
/// and the wanted side (an unknown side is read from the serial number) are the candidates.
/// None: `DeviceNotFound`; more than one: `AmbiguousHandedness` with their serial numbers.
Result<DiscoveryRecord, SdkError> choose_by_handedness(const std::vector<DiscoveryRecord>& records,
                                                       const ByHandedness& target);

/// The summary line of a scan: "scan complete: {} device(s) total ({label}: {n}, ...)" with
/// the labels in byte order, or "scan complete: no devices found". A Zenoh device whose
/// address does not begin with "zenoh://" counts under "Udp".
std::string scan_summary_line(const std::vector<client::ScannedDevice>& devices);

class SdkManager : public sharing::SharingHost {
 public:
  /// The one manager, created on first use. Without sharing hooks installed then, it installs
  /// the sharing layer's.
  static SdkManager& global();
  /// The same manager as a shared reference (the sharing tasks hold it weakly).
  static std::shared_ptr<SdkManager> global_shared();

  base::channel::BroadcastReceiver<client::DeviceEvent> subscribe_device_events() const;
  std::shared_ptr<std::mutex> device_lock(const std::string& name);
  /// One pair per connection the client holds; entries the client lost are dropped, handles
  /// missing for the client's connections are created (without starting any task).
  std::vector<std::pair<std::string, OvixDevice>> list_devices();
  std::map<std::string, OvixDevice> device_map();
  /// The device-independent topics offered over the connected devices, each once
  /// (`unique_global_topics` over their topic lists).
  std::vector<DeviceTopicEntry> global_topic_list();
  /// The registered handle of a name.
  std::optional<OvixDevice> device(const std::string& name) const;

  /// Every reachable device (`filter` 255: any type); refreshes the discovery cache.
  /// `where` says where discovery looks.
  Result<std::vector<client::ScannedDevice>, SdkError> scan(
      std::uint8_t filter = 255, const client::DiscoveryOptions& where = {});
  std::vector<DiscoveryRecord> discovered() const;

  Result<OvixDevice, SdkError> connect(const std::string& name, ConnectTarget target,
                                       std::optional<SdkConnectOptions> options = std::nullopt);
  /// Registration of a fresh connection: releases a predecessor, creates and enters the
  /// handle, starts the per-device tasks.
  OvixDevice register_connection(const std::string& name,
                                 std::shared_ptr<client::ClientManager> connection, bool sharing,
                                 bool attach);

  Result<void, SdkError> disconnect(const std::string& name);
  Result<bool, SdkError> disconnect_if_current(
      const std::string& name, const std::shared_ptr<client::ClientManager>& connection);
  Result<bool, SdkError> disconnect_with_reason(
      const std::string& name, client::DisconnectReason reason,
      const std::shared_ptr<client::ClientManager>& expected = nullptr);
  /// The manager-side release without a client disconnect. Refused from a single-threaded
  /// runtime's thread when a bridge would have to be waited for.
  Result<bool, SdkError> release(const std::string& name,
                                 const std::shared_ptr<client::ClientManager>& expected,
                                 const std::optional<std::string>& serial_number);

  Result<UserInfo, SdkError> switch_user(const std::string& user);
  /// The user-operation lock, for a user operation made of several storage calls (a bundle's
  /// export or import); switch_user and delete_user take it themselves.
  [[nodiscard]] std::unique_lock<std::mutex> user_operation_lock() {
    return std::unique_lock<std::mutex>(user_op_lock_);
  }
  Result<void, SdkError> delete_user(const std::string& user_id);

  // What the sharing layer asks of the manager.
  /// Releases `name` with `close_reason` when it is still bound to `expected`.
  Result<bool, SdkError> disconnect_by_name(
      const std::string& name, std::uint8_t close_reason,
      const std::shared_ptr<client::ClientManager>& expected) override;
  /// Connects `name` again by serial number with the options of its last connect.
  Result<void, SdkError> connect_by_name(const std::string& name) override;
  /// The clean-up after a lost connection of `name`.
  void clean_up_disconnected(const std::string& name,
                             const std::shared_ptr<client::ClientManager>& expected,
                             client::DisconnectReason reason) override;
  /// Holds the device's subscriptions in the hub for the link the takeover brings.
  void takeover_started(const std::string& name,
                        const std::shared_ptr<client::ClientManager>& expected) override;
  /// Resumes the held subscriptions on the new link (or ends them), and notes the new
  /// connection as the successor of `expected`, so that whoever holds the old handle closes
  /// the new one (`disconnect_if_current`).
  void takeover_ended(const std::string& name,
                      const std::shared_ptr<client::ClientManager>& expected,
                      bool connected) override;
  /// Whether a takeover of `name` is under way: its device went silent because the process
  /// that shared it left, and this process is about to reach it again.
  bool takeover_in_progress(const std::string& name) const;
  /// Whether the last takeover of `name` ended without a link (until another one begins):
  /// what this process received from the device ended because it could not be taken over.
  bool takeover_failed(const std::string& name) const;
  /// Hands the notice on to the takeover observer, when one is set.
  void takeover_notice(const sharing::TakeoverNotice& notice) override;
  /// Who is told the takeovers' notices (on the takeover's thread); none: nobody.
  void set_takeover_observer(std::function<void(const sharing::TakeoverNotice&)> observer);

  /// Which registry maps hold the name (bridges, node tokens, watchers).
  struct Holdings {
    bool device = false;
    bool bridge = false;
    bool node_token = false;
    bool watcher = false;
  };
  Holdings holdings(const std::string& name) const;

  /// A task of a shared device, on a thread of its own.
  struct TaskThread;

 private:
  SdkManager();
  Result<OvixDevice, SdkError> connect_inner(const std::string& name, ConnectTarget target,
                                             const SdkConnectOptions& options);
  Result<OvixDevice, SdkError> connect_serial(const std::string& name, const std::string& sn,
                                              const SdkConnectOptions& options,
                                              const client::ConnectOptions& client_options,
                                              const ZenohConnectParams& zenoh);
  Result<OvixDevice, SdkError> connect_address(const std::string& name, const std::string& address,
                                               const SdkConnectOptions& options,
                                               const client::ConnectOptions& client_options,
                                               const ZenohConnectParams& zenoh);
  Result<OvixDevice, SdkError> connect_handedness(const std::string& name,
                                                  const ByHandedness& target,
                                                  const SdkConnectOptions& options,
                                                  const client::ConnectOptions& client_options,
                                                  const ZenohConnectParams& zenoh);
  Result<OvixDevice, SdkError> connect_native(const NativeTarget& target, bool attach_only);
  std::vector<DiscoveryRecord> fallback_scan();
  void start_direct_tasks(const std::string& name, const OvixDevice& device, bool sharing);
  void start_zenoh_tasks(const std::string& name, const OvixDevice& device, bool sharing,
                         bool attach);
  std::uint32_t claim_node_number(const std::string& name, const OvixDevice& device);
  /// Releases the node token of `name`, waiting (briefly) for its release with `wait`.
  void drop_node_token(const std::string& name, bool wait);
  bool still_bound(const std::string& name,
                   const std::shared_ptr<client::ClientManager>& connection) const;
  /// The serial number of the handle registered under `name`, read under the registry lock.
  std::optional<std::string> registered_serial(const std::string& name) const;
  void register_telemetry_context(const OvixDevice& device);
  std::vector<OvixDevice> connected_devices() const;

  client::DeviceRegistry& client_;
  mutable std::shared_mutex devices_mutex_;
  std::unordered_map<std::string, OvixDevice> devices_;
  mutable std::shared_mutex discovered_mutex_;
  std::vector<DiscoveryRecord> discovered_;
  mutable std::mutex bridges_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TaskThread>> bridges_;
  mutable std::mutex node_tokens_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TaskThread>> node_tokens_;
  mutable std::mutex watchers_mutex_;
  std::unordered_map<std::string, std::shared_ptr<TaskThread>> watchers_;
  mutable std::mutex device_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> device_locks_;
  std::mutex user_op_lock_;
  mutable std::mutex last_options_mutex_;
  std::unordered_map<std::string, std::pair<std::string, SdkConnectOptions>> last_connects_;
  /// Names with a takeover under way, and the connections that takeovers replaced, each with
  /// the one that replaced it.
  mutable std::mutex takeovers_mutex_;
  std::unordered_set<std::string> takeovers_;
  std::unordered_set<std::string> failed_takeovers_;
  std::function<void(const sharing::TakeoverNotice&)> takeover_observer_;
  std::vector<std::pair<std::weak_ptr<client::ClientManager>, std::weak_ptr<client::ClientManager>>>
      successors_;
  /// The connection that now stands for `connection` under `name`: its successor by takeover,
  /// followed as far as it goes, when that one is bound to `name`; else `connection`.
  std::shared_ptr<client::ClientManager> current_successor(
      const std::string& name, const std::shared_ptr<client::ClientManager>& connection) const;
};

/// The global entries of `lists` (one topic list per device), each topic once: the first
/// entry of its name, in the order met.
std::vector<DeviceTopicEntry> unique_global_topics(
    const std::vector<std::vector<DeviceTopicEntry>>& lists);

/// The refusal of a blocking SDK call on a single-threaded runtime's thread.
SdkError current_thread_runtime_refusal();

/// The close kind telemetry receives for a disconnect reason: 0, 1, 2, and 2 for session
/// invalid.
std::uint8_t close_kind_of(client::DisconnectReason reason) noexcept;

}  // namespace ovix::sdk

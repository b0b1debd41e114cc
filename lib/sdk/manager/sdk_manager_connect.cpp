// The connect of the SDK manager: a target by serial number, address, hand side or native
// device, each tried directly and then (where the device is shared) through Zenoh, or only
// attached to a shared session; a connect that succeeds is registered, one that fails is
// reported to telemetry. The options of a good connect are kept for a reconnect by name.

#include <algorithm>
#include <future>

#include "base/log/log.hpp"
#include "client/transport/usb.hpp"
#include "client/zenoh/keys.hpp"
#include "client/zenoh/session_config.hpp"
#include "sdk/client_error.hpp"
#include "sdk/device/hand1/hand1_backend.hpp"
#include "sdk/manager/connect_rules.hpp"
#include "sdk/manager/sdk_manager.hpp"
#include "sdk/manager/sdk_manager_internal.hpp"
#include "sdk/sharing/held_retry.hpp"
#include "sdk/telemetry/usage_events.hpp"

namespace ovix::sdk {
namespace {

using internal::kTarget;

client::DeviceInfo device_info_of(const DiscoveryRecord& record) {
  client::DeviceInfo info;
  info.address = record.address;
  info.serial_number = record.serial_number;
  info.firmware_version = record.firmware_version;
  info.local_ip = record.local_ip;
  info.handedness = record.handedness;
  info.transport = record.transport;
  info.device_type = record.device_type;
  return info;
}

std::string_view side_name(std::uint8_t handedness) {
  return handedness == client::kHandLeft ? "left" : "right";
}

// Serial numbers compared in their key form.
bool same_key(const std::string& a, const std::string& b) {
  return client::zenoh::device_key_id(a) == client::zenoh::device_key_id(b);
}

/// The device's heartbeat time-out as `options` ask it of the device.
std::chrono::milliseconds heartbeat_timeout_of(const SdkConnectOptions& options) {
  return std::chrono::milliseconds(std::uint64_t{options.heartbeat_interval_ms} *
                                   std::max<std::uint16_t>(options.heartbeat_miss_limit, 1));
}

void report_handshake_failure(const SdkError& error) {
  if (error.kind() == SdkError::Kind::DeviceNotFound) return;
  // Sent without a device, whatever was being connected.
  // Without serial numbers and addresses: the reason tells what failed, not where.
  record_handshake_fail(HandshakeFail{error.message()});
}

}  // namespace

Result<OvixDevice, SdkError> SdkManager::connect(const std::string& name, ConnectTarget target,
                                                 std::optional<SdkConnectOptions> options) {
  if (auto checked = check_device_name(name); !checked) return fail(checked.error());
  const SdkConnectOptions chosen = options.value_or(SdkConnectOptions{});
  // Taken before the target is handed on: a reconnect by name asks for this serial number.
  std::optional<std::string> requested_sn;
  if (const auto* by_sn = std::get_if<BySerialNumber>(&target)) requested_sn = by_sn->serial_number;
  Result<OvixDevice, SdkError> result = fail(SdkError::device_not_found());
  if (chosen.held_retry_within) {
    sharing::HeldRetry retry;
    retry.heartbeat_timeout = heartbeat_timeout_of(chosen);
    retry.until = sharing::HeldClock::now() + *chosen.held_retry_within;
    const auto attempt = [&]() -> Result<void, SdkError> {
      // Each try is given the time left.
      SdkConnectOptions now = chosen;
      now.held_retry_within = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(retry.until - sharing::HeldClock::now(), sharing::HeldClock::duration(0)));
      result = connect_inner(name, target, now);
      if (!result) return fail(result.error());
      return {};
    };
    (void)sharing::try_while_held(attempt, retry);
  } else {
    result = connect_inner(name, std::move(target), chosen);
  }
  if (!result) {
    report_handshake_failure(result.error());
  } else {
    std::lock_guard lock(last_options_mutex_);
    last_connects_[name] = {requested_sn.value_or(result->serial_number()), chosen};
  }
  return result;
}

Result<OvixDevice, SdkError> SdkManager::connect_inner(const std::string& name,
                                                       ConnectTarget target,
                                                       const SdkConnectOptions& options) {
  client::ConnectOptions client_options;
  // The handshake's attempts apply to DISCOVER and HELLO only; every later request of the
  // session keeps the connection's own time-out and retransmissions.
  if (options.handshake_attempt_timeout_ms && options.handshake_retries) {
    client_options.handshake = client::ConnectOptions::HandshakeAttempts{
        std::max<std::uint64_t>(*options.handshake_attempt_timeout_ms, 1),
        *options.handshake_retries};
  }
  client_options.heartbeat_interval_ms = options.heartbeat_interval_ms;
  client_options.session_timeout_count =
      static_cast<std::uint8_t>(std::min<std::uint16_t>(options.heartbeat_miss_limit, 255));
  std::optional<std::chrono::milliseconds> sync;
  if (options.auto_time_sync_interval_ms)
    sync = std::chrono::milliseconds(*options.auto_time_sync_interval_ms);
  auto with_sync = client_options.with_auto_time_sync_interval(sync);
  if (!with_sync) return fail(from_client_error(with_sync.error()));
  client_options = *with_sync;

  ZenohConnectParams zenoh;
  zenoh.endpoint = options.zenoh_connect_endpoint;
  zenoh.role = options.attach_only ? kZenohRoleClientAttach : options.zenoh_session_role;
  zenoh.options = client_options;
  client::zenoh::zenoh_lease_ms.store(static_cast<std::uint64_t>(options.zenoh_lease_interval_ms) *
                                      options.zenoh_lease_multiplier);

  return std::visit(
      [&](auto& t) -> Result<OvixDevice, SdkError> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, BySerialNumber>) {
          return connect_serial(name, t.serial_number, options, client_options, zenoh);
        } else if constexpr (std::is_same_v<T, ByAddress>) {
          return connect_address(name, t.address, options, client_options, zenoh);
        } else if constexpr (std::is_same_v<T, NativeTarget>) {
          if (options.attach_only) return fail(attach_only_native_target());
          return connect_native(t, options.attach_only);
        } else {
          return connect_handedness(name, t, options, client_options, zenoh);
        }
      },
      target);
}

namespace {

/// The shared session opened beside the handshake of a direct connect whose device will be
/// shared: registration claims the device's node number through that session, and opening it
/// takes about as long as the handshake, so the two overlap instead of following each other.
/// Registration starts once the open has ended (`wait`); a connect that fails waits for it too
/// (the destructor), so no open outlives the connect that started it.
class SessionOpening {
 public:
  explicit SessionOpening(bool sharing) {
    if (!sharing) return;
    const ManagerSharingHooks hooks = manager_sharing_hooks();
    if (!hooks.open_shared_session || !hooks.node_token_task) return;
    try {
      done_ = std::async(std::launch::async, hooks.open_shared_session);
    } catch (const std::system_error& e) {
      // No thread for it: the node-token task opens the session itself, as without this.
      OVIX_LOG_DEBUG(kTarget, "Zenoh session not opened beside the handshake: {}", e.what());
    }
  }
  SessionOpening(const SessionOpening&) = delete;
  SessionOpening& operator=(const SessionOpening&) = delete;
  ~SessionOpening() { wait(); }

  void wait() {
    if (!done_.valid()) return;
    try {
      done_.get();
    } catch (const std::exception& e) {
      // The node-token task meets the same failure when it asks for the session, and says so.
      OVIX_LOG_DEBUG(kTarget, "Zenoh session open beside the handshake failed: {}", e.what());
    }
  }

 private:
  std::future<void> done_;
};

ConnectionResult attach_connect(const ManagerSharingHooks& hooks, const std::string& name,
                                const std::string& serial, ZenohConnectParams zenoh) {
  if (!hooks.connect_by_locator) return fail(zenoh_unavailable());
  zenoh.role = kZenohRoleClientAttach;
  return hooks.connect_by_locator(name, "zenoh://" + client::zenoh::device_key_id(serial), serial,
                                  zenoh);
}

/// Whether a direct connect that failed with `direct` is followed by the wait for a share of
/// the device: not when the device refused because it holds a session and no process shares it
/// now (the session is one of a holder that crashed, or of a process that holds the device on
/// its own): no share is coming, and the refusal is the answer. With
/// `share_wait_only_when_shared`, not after any failure while nobody shares the device.
bool share_may_come(const ManagerSharingHooks& hooks, const std::string& serial,
                    const client::ClientError& direct, const SdkConnectOptions& options) {
  if (!hooks.device_shared) return true;
  if (!options.share_wait_only_when_shared && !sharing::refused_as_held(from_client_error(direct)))
    return true;
  if (hooks.device_shared(serial)) return true;
  OVIX_LOG_INFO(kTarget, "Direct connect to {} failed and nobody shares it: no Zenoh fallback",
                client::zenoh::device_key_id(serial));
  return false;
}

/// The fallback connect after a direct one that failed with `direct`. After a refusal because
/// the device holds a session, in a connect that tries such refusals again, the share is waited
/// for two heartbeat time-outs at most, and within the time left: the process that seems to
/// share the device may be one that crashed, whose presence lingers while its session does; a
/// live share answers well within that, even on a loaded machine.
ConnectionResult fallback_connect(const ManagerSharingHooks& hooks, const std::string& name,
                                  const std::string& serial, ZenohConnectParams zenoh,
                                  const SdkConnectOptions& options,
                                  const client::ClientError& direct) {
  if (!hooks.connect_by_serial) return fail(zenoh_unavailable());
  if (options.held_retry_within && sharing::refused_as_held(from_client_error(direct))) {
    zenoh.timeout =
        std::max(std::chrono::milliseconds(1),
                 std::min(2 * heartbeat_timeout_of(options), *options.held_retry_within));
  }
  return hooks.connect_by_serial(name, serial, zenoh);
}

ConnectionResult fallback_connect(const ManagerSharingHooks& hooks, const std::string& name,
                                  const std::string& serial, const ZenohConnectParams& zenoh) {
  if (!hooks.connect_by_serial) return fail(zenoh_unavailable());
  return hooks.connect_by_serial(name, serial, zenoh);
}

}  // namespace

Result<OvixDevice, SdkError> SdkManager::connect_native(const NativeTarget& target, bool) {
  // The first-generation hand's open refuses with the driver's own text when its USB driver
  // is not part of this build.
  auto session = open_first_generation_hand(
      target.device.empty() ? std::nullopt : std::optional<std::string_view>(target.device));
  if (!session) return fail(std::move(session.error()));
  return fail(SdkError::internal("hand open: no session adapter for this driver"));
}

Result<OvixDevice, SdkError> SdkManager::connect_serial(
    const std::string& name, const std::string& sn, const SdkConnectOptions& options,
    const client::ConnectOptions& client_options, const ZenohConnectParams& zenoh) {
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  auto find = [&](const std::vector<DiscoveryRecord>& records) -> std::optional<DiscoveryRecord> {
    for (const auto& r : records) {
      if (r.serial_number == sn) return r;
    }
    return std::nullopt;
  };
  std::optional<DiscoveryRecord> record = find(discovered());
  if (!record) record = find(fallback_scan());

  if (record) {
    if (record->transport == client::DeviceTransport::Usb &&
        record->address.starts_with(kNativeHandUsbPrefix)) {
      if (options.attach_only) {
        return fail(SdkError::unsupported_operation(
            "attach-only connections require an existing shared Zenoh session"));
      }
      return connect_native(NativeTarget{sn, true}, false);
    }
    if (options.attach_only && record->transport != client::DeviceTransport::Zenoh) {
      auto attached = attach_connect(hooks, name, sn, zenoh);
      if (!attached) return fail(from_client_error(attached.error()));
      return register_connection(name, *attached, options.zenoh_sharing, true);
    }
    SessionOpening opening(options.zenoh_sharing);
    auto direct = client_.connect_discovered(name, sn, device_info_of(*record), client_options);
    opening.wait();
    if (direct)
      return register_connection(name, *direct, options.zenoh_sharing, options.attach_only);
    if (!options.zenoh_sharing || !share_may_come(hooks, sn, direct.error(), options))
      return fail(from_client_error(direct.error()));
    OVIX_LOG_INFO(kTarget, "Direct connect failed for '{}', trying Zenoh (sn: {})...", name,
                  client::zenoh::device_key_id(sn));
    auto shared = fallback_connect(hooks, name, sn, zenoh, options, direct.error());
    if (shared)
      return register_connection(name, *shared, options.zenoh_sharing, options.attach_only);
    OVIX_LOG_WARN(kTarget, "Zenoh fallback failed for '{}': {}", name, shared.error());
    return fail(from_client_error(direct.error()));
  }

  if (!options.zenoh_sharing && !options.attach_only) {
    return fail(from_client_error(client::ClientError::sn_not_found(sn)));
  }
  OVIX_LOG_INFO(kTarget, "Device '{}' not found via scan, trying Zenoh (sn: {})...", name,
                client::zenoh::device_key_id(sn));
  if (options.attach_only) {
    auto attached = attach_connect(hooks, name, sn, zenoh);
    if (!attached) return fail(from_client_error(attached.error()));
    return register_connection(name, *attached, options.zenoh_sharing, true);
  }
  auto shared = fallback_connect(hooks, name, sn, zenoh);
  if (shared) return register_connection(name, *shared, options.zenoh_sharing, options.attach_only);
  OVIX_LOG_WARN(kTarget, "Zenoh fallback failed for '{}': {}", name, shared.error());
  return fail(from_client_error(client::ClientError::sn_not_found(sn)));
}

Result<OvixDevice, SdkError> SdkManager::connect_address(
    const std::string& name, const std::string& address, const SdkConnectOptions& options,
    const client::ConnectOptions& client_options, const ZenohConnectParams& zenoh) {
  auto route = route_address(address, options.attach_only);
  if (!route) return fail(route.error());
  if (const auto* native = std::get_if<NativeRoute>(&*route)) {
    return connect_native(NativeTarget{native->rest, true}, false);
  }
  if (std::holds_alternative<ZenohLocatorRoute>(*route)) {
    auto find = [&] { return find_zenoh_record(discovered(), address); };
    std::optional<std::string> serial = find();
    if (!serial) {
      auto scanned = scan();
      if (!scanned) {
        OVIX_LOG_WARN(kTarget, "Zenoh connect-by-address {}: scan fallback failed: {}", address,
                      scanned.error());
      }
      serial = find();
    }
    if (serial) {
      const ManagerSharingHooks hooks = manager_sharing_hooks();
      if (!hooks.connect_by_locator) return fail(from_client_error(zenoh_unavailable()));
      auto shared = hooks.connect_by_locator(name, address, *serial, zenoh);
      if (!shared) return fail(from_client_error(shared.error()));
      return register_connection(name, *shared, options.zenoh_sharing, options.attach_only);
    }
    if (options.attach_only) return fail(attach_only_without_shared_record());
  }
  SessionOpening opening(options.zenoh_sharing);
  auto direct = client_.connect_by_address(name, address, client_options);
  opening.wait();
  if (!direct) return fail(from_client_error(direct.error()));
  return register_connection(name, *direct, options.zenoh_sharing, options.attach_only);
}

Result<DiscoveryRecord, SdkError> choose_by_handedness(const std::vector<DiscoveryRecord>& records,
                                                       const ByHandedness& target) {
  // Duplicates of one serial number: a direct address replaces a Zenoh one, and a known hand
  // side is kept.
  std::vector<DiscoveryRecord> merged;
  for (const auto& record : records) {
    if (record.serial_number.empty()) {
      merged.push_back(record);
      continue;
    }
    auto same = std::find_if(merged.begin(), merged.end(), [&](const DiscoveryRecord& m) {
      return !m.serial_number.empty() && same_key(m.serial_number, record.serial_number);
    });
    if (same == merged.end()) {
      merged.push_back(record);
      continue;
    }
    if (same->address.starts_with("zenoh://") && !record.address.starts_with("zenoh://")) {
      const std::uint8_t known = same->handedness;
      *same = record;
      if (same->handedness == client::kHandUnknown) same->handedness = known;
    } else if (same->handedness == client::kHandUnknown) {
      same->handedness = record.handedness;
    }
  }
  std::vector<DiscoveryRecord> candidates;
  for (const auto& record : merged) {
    const std::uint8_t type = record.device_type >= 4 ? 0 : record.device_type;
    if (target.device_type != 255 && type != target.device_type) continue;
    if (record.serial_number.empty()) continue;
    const std::uint8_t side =
        record.handedness == client::kHandUnknown
            ? client::handedness_from_serial(record.device_type, record.serial_number)
            : record.handedness;
    if (side == target.handedness) candidates.push_back(record);
  }
  if (candidates.empty()) return fail(SdkError::device_not_found());
  if (candidates.size() > 1) {
    std::vector<std::string> sns;
    for (const auto& c : candidates) sns.push_back(c.serial_number);
    return fail(SdkError::ambiguous_handedness(std::string(side_name(target.handedness)), sns));
  }
  return candidates.front();
}

Result<OvixDevice, SdkError> SdkManager::connect_handedness(
    const std::string& name, const ByHandedness& target, const SdkConnectOptions& options,
    const client::ConnectOptions& client_options, const ZenohConnectParams& zenoh) {
  auto choice = choose_by_handedness(fallback_scan(), target);
  if (!choice) return fail(choice.error());
  const DiscoveryRecord& chosen = *choice;
  const ManagerSharingHooks hooks = manager_sharing_hooks();
  if (options.attach_only) {
    auto attached = attach_connect(hooks, name, chosen.serial_number, zenoh);
    if (!attached) return fail(from_client_error(attached.error()));
    return register_connection(name, *attached, options.zenoh_sharing, true);
  }
  SessionOpening opening(options.zenoh_sharing);
  auto direct = client_.connect_discovered(name, chosen.serial_number, device_info_of(chosen),
                                           client_options);
  opening.wait();
  if (direct) return register_connection(name, *direct, options.zenoh_sharing, false);
  if (!options.zenoh_sharing ||
      !share_may_come(hooks, chosen.serial_number, direct.error(), options))
    return fail(from_client_error(direct.error()));
  OVIX_LOG_INFO(kTarget,
                "Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...",
                side_name(target.handedness), chosen.serial_number,
                client::zenoh::device_key_id(chosen.serial_number));
  auto shared = fallback_connect(hooks, name, chosen.serial_number, zenoh, options, direct.error());
  if (shared) return register_connection(name, *shared, options.zenoh_sharing, false);
  OVIX_LOG_WARN(kTarget, "Zenoh fallback failed for handedness {} (sn '{}'): {}",
                side_name(target.handedness), chosen.serial_number, shared.error());
  return fail(from_client_error(direct.error()));
}

}  // namespace ovix::sdk

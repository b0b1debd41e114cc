#include "cli/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "app/interrupt.hpp"
#include "cli/progress.hpp"
#include "cli/takeover_notice.hpp"
#include "cli/unless_interrupted.hpp"
#include "cli/usb_ports.hpp"
#include "client/manager/client_manager.hpp"
#include "commands/common/sdk_error_code.hpp"
#include "device/handle_release.hpp"
#include "output/diagnostics.hpp"
#include "sdk/manager/sharing_hooks.hpp"
#include "sdk/runtime/blocking_job.hpp"

namespace ovix::cli {

SessionOptions exclusive_session_options() { return SessionOptions{}; }

SessionOptions read_only_session_options() {
  SessionOptions options;
  options.shared_session_fallback = true;
  options.session_mode = 0;
  return options;
}

SessionOptions connect_options_for_timeout(SessionOptions options,
                                           std::chrono::nanoseconds timeout) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::uint64_t ms = timeout.count() <= 0
                         ? 0
                         : static_cast<std::uint64_t>(duration_cast<milliseconds>(timeout).count());
  if (ms == 0) ms = 1;
  const std::uint64_t attempts = (ms + 999) / 1000;
  options.handshake_attempt_timeout_ms =
      static_cast<std::uint16_t>(std::clamp<std::uint64_t>(ms / attempts, 1, 1000));
  options.handshake_retries = ms > 65536000 ? 65535 : static_cast<std::uint16_t>(attempts - 1);
  return options;
}

SessionOptions exclusive_options_for_timeout(std::chrono::nanoseconds timeout) {
  return connect_options_for_timeout(exclusive_session_options(), timeout);
}

sdk::SdkConnectOptions sdk_options_of(const SessionOptions& options) {
  sdk::SdkConnectOptions out;
  out.auto_time_sync_interval_ms = options.auto_time_sync_interval_ms;
  out.handshake_attempt_timeout_ms = options.handshake_attempt_timeout_ms;
  out.handshake_retries = options.handshake_retries;
  out.heartbeat_interval_ms = options.heartbeat_interval_ms;
  out.heartbeat_miss_limit = options.heartbeat_miss_limit;
  out.zenoh_sharing = options.shared_session_fallback;
  out.attach_only = options.attach_only;
  out.zenoh_session_role = options.attach_only ? sdk::kZenohRoleClientAttach : options.session_mode;
  return out;
}

std::optional<client::ConnectionInfo> connection_info(const sdk::OvixDevice& device) {
  const auto& manager = device.connection();
  if (!manager) return std::nullopt;
  client::ProtocolConnection* connection = manager->connection();
  if (connection == nullptr) return std::nullopt;
  return connection->info();
}

std::optional<std::string> connected_firmware_version(const sdk::OvixDevice& device) {
  if (const auto& manager = device.connection(); manager && !manager->firmware_version().empty()) {
    return manager->firmware_version();
  }
  // A connect by address keeps the version only in the connection's own record.
  if (auto info = connection_info(device); info && !info->firmware_version.empty()) {
    return info->firmware_version;
  }
  return std::nullopt;
}

/// How long a command that stopped waiting (Ctrl+C) waits for the end of the session it gives
/// up: the device is told at once; a device that answers late is not waited for beyond this.
constexpr std::chrono::milliseconds kGiveUpWait{100};

void end_sessions_quickly(sdk::SdkManager& manager, const std::vector<std::string>& names) {
  std::vector<base::channel::OneshotReceiver<sdk::JobResult<bool>>> jobs;
  for (const std::string& name : names) {
    std::function<bool()> end = [&manager, name] { return manager.disconnect(name).has_value(); };
    jobs.push_back(sdk::start_blocking_job<bool>(std::move(end)));
  }
  const auto until = std::chrono::steady_clock::now() + kGiveUpWait;
  for (auto& job : jobs) {
    (void)job.recv_for(
        std::max<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now(), {}));
  }
}

namespace {

void end_session_quickly(sdk::SdkManager& manager, const std::string& name) {
  end_sessions_quickly(manager, {name});
}

std::string doctor_hint(const TargetRef& target) {
  return target.kind == TargetRef::Kind::Address ? "ovix doctor --address " + target.text
                                                 : "ovix doctor --sn " + target.text;
}

/// Ends the session `name` if `device` still holds it; a failure is the release routine's
/// warning only.
void release_quietly(sdk::SdkManager& manager, const std::string& name,
                     const sdk::OvixDevice& device) {
  release_device_handle(
      device, [&manager, &name](const sdk::OvixDevice& held) -> Result<void, sdk::SdkError> {
        auto released = manager.disconnect_if_current(name, held.connection());
        if (!released) return fail(std::move(released.error()));
        return {};
      });
}

CliError connect_failure(const sdk::SdkError& error, const TargetRef& target, bool exclusive) {
  CliError out = cli_error_from_sdk(error);
  if (out.reason == CliErrorCode::SessionHeld) {
    if (exclusive) {
      out.message +=
          "\n💡 this operation needs exclusive control of the device; close any other "
          "program using it (e.g. the host app) and retry";
    } else if (target.kind == TargetRef::Kind::Address) {
      out.message +=
          "\n💡 the device is in use by another program (e.g. the host app); --address "
          "does not support shared access — use --sn or no target instead";
    }
  }
  if (out.reason == CliErrorCode::DeviceNotFound) out = with_unopened_ports(std::move(out));
  if (out.message.find("Transport error") != std::string::npos)
    out.reason = CliErrorCode::NoResponse;
  if (out.reason == CliErrorCode::NoResponse) out.hint = doctor_hint(target);
  return out;
}

/// `open` run as `run_unless_interrupted` runs it. Ctrl+C first: a session the device granted
/// already under `name` (its capabilities being read) is ended, so that the open fails at
/// once, and the result is `interrupted_connect_error`; a session the open is granted later is
/// released when its dropped result ends.
template <class E>
Result<DeviceSession, E> open_unless_interrupted(sdk::SdkManager& manager, const std::string& name,
                                                 std::function<Result<DeviceSession, E>()> open) {
  if (interrupted()) return fail(E(interrupted_connect_error()));
  auto opened = run_step_unless_interrupted("device connect", std::move(open));
  if (!opened) {
    if (opened.error().reason == CliErrorCode::Interrupted) end_session_quickly(manager, name);
    return fail(E(std::move(opened.error())));
  }
  return std::move(*opened);
}

/// How long a connect without a time-out tries again a device that holds another session: room
/// for two tries after the device's heartbeat time-out (3 s).
constexpr std::chrono::seconds kHeldRetryWithout{10};

/// The open itself, on the thread `open_unless_interrupted` gives it.
Result<DeviceSession, CliError> open_now(const DeviceSelection& selection, const TargetRef& target,
                                         const std::string& name, bool exclusive) {
  sdk::ConnectTarget connect_target;
  if (target.kind == TargetRef::Kind::Address) {
    std::string_view address = target.text;
    if (address.starts_with("udp://")) address.remove_prefix(6);
    connect_target = sdk::ByAddress{std::string(address)};
  } else {
    connect_target = sdk::BySerialNumber{target.text};
  }
  std::optional<SessionOptions> options;
  if (exclusive) options = exclusive_session_options();
  if (selection.target.timeout) {
    options = connect_options_for_timeout(
        exclusive ? exclusive_session_options() : read_only_session_options(),
        *selection.target.timeout);
  }
  sdk::SdkManager& manager = selection.sdk();
  // A takeover of the device, should its sharer end, says on standard error what it waits for.
  print_takeover_notices(manager);
  sdk::SdkConnectOptions sdk_options =
      options ? sdk_options_of(*options) : sdk::SdkConnectOptions{};
  // A device that refuses because it still holds a session (of a process that ended without
  // closing it) is tried again once its heartbeat time-out has passed, within the command's
  // time-out.
  sdk_options.held_retry_within = std::chrono::duration_cast<std::chrono::milliseconds>(
      selection.target.timeout.value_or(kHeldRetryWithout));
  auto connected = manager.connect(name, std::move(connect_target), sdk_options);
  if (!connected) return fail(connect_failure(connected.error(), target, exclusive));

  DeviceSession session(*connected, target, name, exclusive, &manager);
  const std::string& serial = session.serial_number();
  if (target.kind == TargetRef::Kind::Address) {
    if (selection.spec != nullptr) {
      if (auto refused = check_serial_applies(serial, *selection.spec)) {
        close_device_session(session);
        return fail(std::move(*refused));
      }
    }
  } else if (serial != target.text) {
    close_device_session(session);
    return fail(CliError::make(
        CliErrorCode::SdkError,
        fmt::format("connected to wrong device: requested sn={}, got sn={}\n💡 multiple devices may "
                    "share one address",
                    target.text, serial)));
  }
  if (exclusive) {
    if (auto held = shared_zenoh_session_error(session)) {
      close_device_session(session);
      return fail(std::move(*held));
    }
  }
  return session;
}

}  // namespace

Result<DeviceSession, CliError> open_device_session(const DeviceSelection& selection,
                                                    const TargetRef& target,
                                                    const std::string& name, bool exclusive) {
  if (selection.device_io_off) {
    return fail(CliError::make(CliErrorCode::SdkError, "device transport disabled for tests"));
  }
  std::function<Result<DeviceSession, CliError>()> open = [selection, target, name, exclusive] {
    return open_now(selection, target, name, exclusive);
  };
  return open_unless_interrupted(selection.sdk(), name, std::move(open));
}

SessionOptions attach_session_options() {
  SessionOptions options = read_only_session_options();
  options.attach_only = true;
  options.session_mode = 2;
  return options;
}

namespace {

Result<DeviceSession, CommandFailure> attach_now(sdk::SdkManager& manager,
                                                 const std::string& serial, const std::string& name,
                                                 std::uint8_t type_code) {
  auto connected =
      manager.connect(name, sdk::BySerialNumber{serial}, sdk_options_of(attach_session_options()));
  if (!connected) {
    if (connected.error().kind() == sdk::SdkError::Kind::DeviceNotFound) {
      const char* kind = type_code == 1 ? "Glove" : type_code == 2 ? "Zede 2" : "device";
      return fail(CommandFailure(CliError::make(
          sdk_error_code(connected.error()),
          fmt::format("no active teleoperation session found for {} {}", kind, serial))));
    }
    return fail(CommandFailure(std::move(connected.error())));
  }
  DeviceSession session(*connected, TargetRef{TargetRef::Kind::Serial, serial}, name, false,
                        &manager);
  const std::uint8_t got_type = session.device.device_type();
  if (session.serial_number() != serial || got_type != type_code) {
    std::string got = session.serial_number();
    close_device_session(session);
    return fail(
        CommandFailure(fmt::format("attached device does not match the requested teleoperation "
                                   "endpoint: requested sn={} type=0x{:02x}, got "
                                   "sn={} type=0x{:02x}",
                                   serial, type_code, got, got_type)));
  }
  return session;
}

}  // namespace

Result<DeviceSession, CommandFailure> attach_teleop_endpoint(sdk::SdkManager& manager,
                                                             const std::string& serial,
                                                             const std::string& name,
                                                             std::uint8_t type_code) {
  std::function<Result<DeviceSession, CommandFailure>()> open =
      [&manager, serial, name, type_code] { return attach_now(manager, serial, name, type_code); };
  return open_unless_interrupted(manager, name, std::move(open));
}

namespace {

/// The run's single target. An address or a serial number given is the target itself: nothing
/// is searched, so nothing is waited for. The search for the target (a scan for a serial
/// number, or for the one device) is waited for as the connect is.
Result<TargetRef, CliError> resolve_target_unless_interrupted(const DeviceSelection& selection) {
  if (interrupted()) return fail(interrupted_connect_error());
  if (selection.target.address || !selection.target.sn.empty())
    return resolve_single_target(selection);
  std::function<Result<TargetRef, CliError>()> resolve = [selection] {
    return resolve_single_target(selection);
  };
  auto resolved = run_step_unless_interrupted("device search", std::move(resolve));
  if (!resolved) return fail(std::move(resolved.error()));
  return std::move(*resolved);
}

}  // namespace

Result<DeviceSession, CliError> open_session_for_target(const DeviceSelection& selection,
                                                        const std::string& name) {
  auto target = resolve_target_unless_interrupted(selection);
  if (!target) return fail(std::move(target.error()));
  ProgressBar spinner = start_spinner_with_str(selection.mode, "connecting...");
  auto session = open_device_session(selection, *target, name, selection.writes());
  spinner.finish_and_clear();
  return session;
}

DeviceSession::DeviceSession(DeviceSession&& other) noexcept
    : device(other.device),
      target(std::move(other.target)),
      name(std::move(other.name)),
      exclusive(other.exclusive),
      manager(other.manager),
      open(other.open) {
  other.open = false;
}

DeviceSession& DeviceSession::operator=(DeviceSession&& other) noexcept {
  if (this != &other) {
    close_device_session(*this);
    device = other.device;
    target = std::move(other.target);
    name = std::move(other.name);
    exclusive = other.exclusive;
    manager = other.manager;
    open = other.open;
    other.open = false;
  }
  return *this;
}

DeviceSession::~DeviceSession() { close_device_session(*this); }

void close_device_session(DeviceSession& session) {
  if (!session.open) return;
  session.open = false;
  sdk::SdkManager& manager =
      session.manager != nullptr ? *session.manager : sdk::SdkManager::global();
  release_quietly(manager, session.name, session.device);
}

void end_device_session_at_exit(const DeviceSession& session) {
  const auto& connection = session.device.connection();
  if (!session.open || !connection) return;
  // The copies take `kDisconnectCopiesSpan`; the rest is room for a busy runtime, not a wait
  // for the device.
  constexpr auto limit = client::kDisconnectCopiesSpan + std::chrono::milliseconds(100);
  (void)connection->send_disconnect_copies(limit);
}

bool SessionRelease::opened(DeviceSession& session) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (!abandoned_) {
      session_ = &session;
      return true;
    }
    if (!session.open) return false;
    session.open = false;
  }
  // Given up already: released here, outside the lock (the device may answer late).
  sdk::SdkManager& manager = session.manager != nullptr ? *session.manager : manager_;
  release_quietly(manager, session.name, session.device);
  return false;
}

void SessionRelease::not_opened() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void SessionRelease::close(DeviceSession& session) {
  {
    std::lock_guard lock(mutex_);
    session_ = nullptr;
    if (!session.open) return;
    session.open = false;
    closing_ = true;
  }
  // The lock is not held while the device answers, so that a give-up meanwhile is not kept
  // waiting for that answer.
  sdk::SdkManager& manager = session.manager != nullptr ? *session.manager : manager_;
  release_quietly(manager, session.name, session.device);
  {
    std::lock_guard lock(mutex_);
    closing_ = false;
  }
  closed_.notify_all();
}

void SessionRelease::abandon() {
  std::unique_lock lock(mutex_);
  if (abandoned_) return;
  abandoned_ = true;
  if (closing_) {
    // The working side is ending the session: the device has been told (or is being told
    // now); its answer is not waited for beyond the give-up's bound.
    (void)closed_.wait_for(lock, kGiveUpWait, [this] { return !closing_; });
    return;
  }
  if (session_ != nullptr) {
    // Released as `close_device_session` does, but without waiting for a late device.
    if (!session_->open) return;
    session_->open = false;
    sdk::SdkManager& manager = session_->manager != nullptr ? *session_->manager : manager_;
    std::function<bool()> release = [&manager, name = session_->name, device = session_->device] {
      release_quietly(manager, name, device);
      return true;
    };
    lock.unlock();
    auto job = sdk::start_blocking_job<bool>(std::move(release));
    (void)job.recv_for(kGiveUpWait);
    return;
  }
  if (ended_) return;
  // Still opening. Once the lock is given back, `opened` sees the abandon and releases what the
  // open is granted from then on; a session granted already is ended here.
  lock.unlock();
  end_session_quickly(manager_, name_);
}

std::optional<CliError> shared_zenoh_session_error(const DeviceSession& session) {
  const sdk::ManagerSharingHooks hooks = sdk::manager_sharing_hooks();
  const auto& connection = session.device.connection();
  if (!connection || !hooks.is_zenoh_backend || !hooks.direct_access) return std::nullopt;
  if (!hooks.is_zenoh_backend(*connection) || hooks.direct_access(*connection)) return std::nullopt;
  return CliError::make(CliErrorCode::SessionHeld,
                        "device is only reachable through a Zenoh session held by another "
                        "process; release that session and retry (device writes require a "
                        "direct connection)");
}

CliError add_doctor_hint(CliError error, const TargetRef& target) {
  if (error.reason == CliErrorCode::RequestTimeout && !error.hint) error.hint = doctor_hint(target);
  return error;
}

}  // namespace ovix::cli

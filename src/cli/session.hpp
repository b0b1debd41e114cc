#pragma once

// The device session of a command: one connection through the SDK manager under a device
// name, checked against the target and the command, and released on every path.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/target.hpp"
#include "client/device/connection.hpp"
#include "commands/common/command_failure.hpp"
#include "output/cli_error.hpp"
#include "sdk/device/ovix_device.hpp"
#include "sdk/manager/sdk_manager.hpp"

namespace ovix::cli {

/// The connect settings the command line fills, in the order the command line knows them.
struct SessionOptions {
  std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
  std::uint16_t handshake_attempt_timeout_ms = 1000;
  std::uint16_t handshake_retries = 3;
  std::uint16_t heartbeat_interval_ms = 1000;
  bool shared_session_fallback = false;
  bool attach_only = false;
  std::uint8_t session_mode = 1;  ///< 0 read-only, 1 exclusive, 2 attach
  std::uint8_t heartbeat_miss_limit = 3;
  friend bool operator==(const SessionOptions&, const SessionOptions&) = default;
};

/// Exclusive, read-only and attach values.
SessionOptions exclusive_session_options();
SessionOptions read_only_session_options();

/// `options` with their handshake fitted to `timeout`: ms = whole milliseconds (at least 1),
/// attempts = ceil(ms / 1000), attempt time-out = ms / attempts (1 to 1000 ms), retries =
/// attempts - 1 (65535 above 65536000 ms).
SessionOptions connect_options_for_timeout(SessionOptions options,
                                           std::chrono::nanoseconds timeout);
/// The exclusive options fitted to `timeout`, for callers that connect on their own.
SessionOptions exclusive_options_for_timeout(std::chrono::nanoseconds timeout);

/// The SDK's connect options for `options`, the handshake's attempt time-out and retries
/// included (their budget shortens the connection's request bound, never lengthens it).
sdk::SdkConnectOptions sdk_options_of(const SessionOptions& options);

/// An open session: the device handle and what it was opened for. Released by
/// `close_device_session`, or at the latest when the object ends (so that a command whose body
/// is cancelled, by Ctrl+C for instance, still releases its device). Move-only.
struct DeviceSession {
  sdk::OvixDevice device;
  TargetRef target;
  std::string name;
  bool exclusive = false;
  sdk::SdkManager* manager = nullptr;
  bool open = true;  ///< false once released (or moved from)

  DeviceSession(sdk::OvixDevice device, TargetRef target, std::string name, bool exclusive,
                sdk::SdkManager* manager)
      : device(std::move(device)),
        target(std::move(target)),
        name(std::move(name)),
        exclusive(exclusive),
        manager(manager) {}
  DeviceSession(DeviceSession&& other) noexcept;
  DeviceSession& operator=(DeviceSession&& other) noexcept;
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  ~DeviceSession();

  const std::string& serial_number() const { return device.serial_number(); }
};

/// What the device said about itself at connect time (serial, firmware, address, port), when
/// the connection is a direct one.
std::optional<client::ConnectionInfo> connection_info(const sdk::OvixDevice& device);
/// The firmware version of a connected device ("major.minor.patch"), when known.
std::optional<std::string> connected_firmware_version(const sdk::OvixDevice& device);

/// Opens the session of `target` under `name` (see the session rules: the test switch, the
/// connect options, the serial and kind checks, the exclusive refusal of a shared session).
/// The connect runs on a thread of its own while the caller waits for it or for Ctrl+C: Ctrl+C
/// ends the wait at once with `interrupted_connect_error` (a session the device granted
/// already is ended; one granted later is released when the connect ends), and after an
/// earlier Ctrl+C nothing is opened.
Result<DeviceSession, CliError> open_device_session(const DeviceSelection& selection,
                                                    const TargetRef& target,
                                                    const std::string& name, bool exclusive);

/// Ends the sessions under `names` (a session the device granted already while it is still
/// being opened included), all at once, waiting 100 ms at most for the devices' answers: for a
/// command that stopped waiting (Ctrl+C); a device that answers late is told, not waited for.
void end_sessions_quickly(sdk::SdkManager& manager, const std::vector<std::string>& names);

/// Resolves the single target, shows "connecting..." while connecting and opens the session,
/// exclusive exactly when the command writes. The search for the target is waited for as the
/// connect is: Ctrl+C ends it with `interrupted_connect_error`.
Result<DeviceSession, CliError> open_session_for_target(const DeviceSelection& selection,
                                                        const std::string& name);

/// The attach path's values: read-only with the shared-session fallback, attach only (mode 2).
SessionOptions attach_session_options();

/// Attaches read-only, under `name`, to the device `serial` of a teleoperation that another
/// process serves (waiting for it as `open_device_session` does); its type code must be `type_code`
/// (1 glove, 2 Zede 2). Not found: "no active teleoperation session found for {} {}"; another
/// device or type: released again and "attached device does not match the requested teleoperation
/// endpoint: requested sn={} type=0x{:02x}, got sn={} type=0x{:02x}".
Result<DeviceSession, CommandFailure> attach_teleop_endpoint(sdk::SdkManager& manager,
                                                             const std::string& serial,
                                                             const std::string& name,
                                                             std::uint8_t type_code);

/// Releases the session; a failure prints the warning "disconnect failed: {}" and is no error.
void close_device_session(DeviceSession& session);

/// For a process about to end at once, without closing `session`: tells the device that this
/// process's session is over (its DISCONNECT in copies, no answer waited for), within a tenth
/// of a second past the copies' span, so that the next command does not find it held. Nothing
/// for a device reached through another process's share.
void end_device_session_at_exit(const DeviceSession& session);

/// The release of a session that a thread of its own opens and works in while the command
/// waits for it, and that the command may stop waiting for (Ctrl+C): whichever side is first
/// releases the session, once. Shared by the two sides.
class SessionRelease {
 public:
  SessionRelease(sdk::SdkManager& manager, std::string name)
      : manager_(manager), name_(std::move(name)) {}

  /// The working side, once `session` is open: true when the work may go on; false when the
  /// waiting side gave up already, and the session has then been released.
  bool opened(DeviceSession& session);
  /// The working side, when its session could not be opened.
  void not_opened();
  /// The working side, before `session` ends: releases it unless that happened already. The
  /// device's answer is waited for without holding back a give-up.
  void close(DeviceSession& session);
  /// The waiting side gives up, without waiting for the device: the open session is released
  /// now (the device is told at once; its answer is waited for 100 ms at most, also when the
  /// working side is ending the session already). While it is still being opened, a session the
  /// device granted already (its capabilities being read) is ended by name, so that the open fails
  /// at once; during the handshake there is none to end yet, and the open runs on by itself: a
  /// session it is granted later is released by `opened`. A process that ends before then leaves
  /// that session to the device, which lets it go once its heartbeats have stopped for the interval
  /// times the count that the HELLO proposed.
  void abandon();

 private:
  std::mutex mutex_;
  sdk::SdkManager& manager_;
  const std::string name_;
  DeviceSession* session_ = nullptr;  // guarded by `mutex_`
  bool abandoned_ = false;            // guarded by `mutex_`
  bool ended_ = false;                // the open is over (guarded by `mutex_`)
  bool closing_ = false;              // `close` is ending the session (guarded by `mutex_`)
  std::condition_variable closed_;    // `closing_` turned false
};

/// `session_held` when the session's device is reached through a Zenoh session that another
/// process holds; none otherwise.
std::optional<CliError> shared_zenoh_session_error(const DeviceSession& session);

/// A `request_timeout` error without hint gets "ovix doctor --address {}" or "ovix doctor
/// --sn {}"; any other error is returned unchanged.
CliError add_doctor_hint(CliError error, const TargetRef& target);

}  // namespace ovix::cli

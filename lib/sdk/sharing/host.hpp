#pragma once

// What the device-sharing tasks and watchers ask of the SDK manager. The manager implements
// this interface; the tasks hold it by weak reference, so a manager that is gone ends them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "client/error.hpp"
#include "sdk/error.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk::sharing {

/// Close reasons the watchers hand to the inner disconnect: 0 for every caller but the grace
/// watcher, which passes 1 (the bridge stayed down).
inline constexpr std::uint8_t kCloseReasonUser = 0;
inline constexpr std::uint8_t kCloseReasonBridgeDown = 1;

/// What a takeover tells its process's user, beside its log: that it waits for a device that
/// holds another session, and how a takeover that had waited, or could not reach the device,
/// ended.
struct TakeoverNotice {
  enum class Kind : std::uint8_t {
    /// The device refused because it holds a session: tried again after its heartbeat
    /// time-out (a holder that crashed), `wait` from now, for `bound` at most.
    Held,
    /// Still held once the heartbeat time-out passed (a live process holds it): tried again
    /// every heartbeat time-out until `bound` has passed since the first refusal.
    StillHeld,
    /// The takeover ended without a link: `error` says why.
    Failed,
  };
  Kind kind = Kind::Held;
  std::string name;           ///< the manager's name of the device
  std::string serial_number;  ///< as the device was connected before
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds bound{0};
  std::string error;
};

class SharingHost {
 public:
  virtual ~SharingHost() = default;

  /// The manager's inner disconnect: releases the device registered as `name` with close
  /// reason `close_reason` (0 to 3) when `name` is still bound to `expected`, and answers true;
  /// answers false, doing nothing, when `name` now belongs to another connection or to none.
  virtual Result<bool, SdkError> disconnect_by_name(
      const std::string& name, std::uint8_t close_reason,
      const std::shared_ptr<client::ClientManager>& expected) = 0;

  /// Connects `name` again with the options of its last connect (through a new bridge, or
  /// directly when none serves the device: the manager's connect decides).
  virtual Result<void, SdkError> connect_by_name(const std::string& name) = 0;

  /// The per-device clean-up after a lost connection of `name`: the device close report, the
  /// per-device lock, the client's removal of `expected` under `name` and the release. Called
  /// from a task of the connection's runtime; may block.
  virtual void clean_up_disconnected(const std::string& name,
                                     const std::shared_ptr<client::ClientManager>& expected,
                                     client::DisconnectReason reason) = 0;

  /// A takeover of `name`, reached through `expected`, begins: what this process receives from
  /// the device is kept for the link to come. Called by the takeover thread before its wait.
  virtual void takeover_started(const std::string& /*name*/,
                                const std::shared_ptr<client::ClientManager>& /*expected*/) {}
  /// The takeover ended; `connected`: `name` was connected again (directly, or through a new
  /// share), so what was kept goes on over the new link; else it ends.
  virtual void takeover_ended(const std::string& /*name*/,
                              const std::shared_ptr<client::ClientManager>& /*expected*/,
                              bool /*connected*/) {}
  /// Called by the takeover thread for what its process's user is told (see `TakeoverNotice`).
  virtual void takeover_notice(const TakeoverNotice& /*notice*/) {}
};

}  // namespace ovix::sdk::sharing

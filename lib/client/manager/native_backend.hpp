#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/device/time_sync.hpp"
#include "client/error.hpp"
#include "client/manager/capability_table.hpp"
#include "client/message/command.hpp"
#include "client/runtime.hpp"

namespace ovix::client {

/// The operations through which a client manager reaches a device served by a native driver
/// library (the first-generation device layer plugs in here). Every operation is called from
/// any thread; a missing one counts as a failure of the backend (`Unsupported`).
struct NativeBackend {
  /// Reads the resource at `path`: its payload bytes.
  std::function<Result<std::vector<std::uint8_t>, ClientError>(std::string_view path)> get;
  /// Writes encoded `payload` to the resource at `path`.
  std::function<Result<void, ClientError>(std::string_view path,
                                          std::span<const std::uint8_t> payload)>
      set;
  /// Subscribes to the resource at `path`.
  std::function<Result<StreamReceiver, ClientError>(std::string_view path)> subscribe;
  /// Closes the device.
  std::function<Result<void, ClientError>()> close;
  /// Whether the device is still open.
  std::function<bool()> is_open;
  /// A handle on the driver that a subscription keeps while it lives.
  std::function<std::shared_ptr<void>()> shared_handle;
  /// The device's resource table (copied into the manager when it is built).
  std::function<CapabilityTable()> capability_table;

  // Optional operations of a backend that has them (the session backend does).
  /// A SET whose reply carries bytes back.
  std::function<Result<std::vector<std::uint8_t>, ClientError>(
      std::string_view path, std::span<const std::uint8_t> payload)>
      call;
  /// Puts an encoded payload on the topic at `path` (a raw publisher's publication).
  std::function<Result<void, ClientError>(std::string_view path,
                                          std::span<const std::uint8_t> payload)>
      publish;
  /// One time synchronisation with the device.
  std::function<Result<TimeSyncResult, ClientError>()> time_sync;
  /// Asks the next `close` to leave the open streams fed (see
  /// `ZenohBackend::keep_streams_through_close`).
  std::function<void()> keep_streams_through_close;
  /// The runtime the backend's work runs on (else the process-wide one).
  std::function<std::shared_ptr<Runtime>()> runtime;
};

}  // namespace ovix::client

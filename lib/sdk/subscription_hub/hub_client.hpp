#pragma once

// The device connection as the subscription hub uses it: open a raw stream, read a resource
// once, read and change stream rates. `hub_client_for` adapts the device client's
// `ClientManager`; tests give the hub a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/manager/capability_table.hpp"
#include "client/message/command.hpp"

namespace ovix::client {
class ClientManager;
}

namespace ovix::sdk {

/// One open raw stream of a device resource. Destroying it releases the device stream.
class HubRawStream {
 public:
  virtual ~HubRawStream() = default;
  virtual std::uint16_t stream_id() const = 0;
  /// The stream's messages; `kLagged` when some were lost, `kClosed` once the stream ended.
  virtual client::StreamReceiver& receiver() = 0;
};

class HubClient {
 public:
  virtual ~HubClient() = default;
  virtual Result<std::unique_ptr<HubRawStream>, client::ClientError> subscribe_resource_raw(
      std::string_view path) = 0;
  /// One GET of the resource; blocks the calling thread.
  virtual Result<std::vector<std::uint8_t>, client::ClientError> get_resource_raw(
      std::string_view path) = 0;
  /// The streams whose rate the device can change with their native rates; none when the
  /// firmware has no rate control.
  virtual Result<std::optional<std::vector<client::RateCapability>>, client::ClientError>
  rate_capabilities() = 0;
  /// Asks for `hz` on stream `path` (0: its native rate); the rate applied.
  virtual Result<std::uint16_t, client::ClientError> set_stream_rate(std::string_view path,
                                                                     std::uint16_t hz) = 0;
};

/// The hub's view of a device client connection.
std::shared_ptr<HubClient> hub_client_for(std::shared_ptr<client::ClientManager> connection);

}  // namespace ovix::sdk

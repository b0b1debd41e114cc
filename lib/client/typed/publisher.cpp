#include "client/typed/publisher.hpp"

#include "client/stream/manager.hpp"

namespace ovix::client {

Result<void, ClientError> PublisherRoute::publish_bytes(
    std::span<const std::uint8_t> payload) const {
  return streams_->publish(stream_id_, payload);
}

}  // namespace ovix::client

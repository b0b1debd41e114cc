/*
 * Routes a publisher's encoded bytes to the session backend or the device stream, as its
 * constructor fixed.
 */
#include "client/typed/publisher.hpp"

#include "client/manager/native_backend.hpp"
#include "client/stream/manager.hpp"

namespace ovix::client {

Result<void, ClientError> PublisherRoute::publish_bytes(
    std::span<const std::uint8_t> payload) const {
  // Only the session constructor sets `backend_`; when null, `streams_` carries the payload.
  if (backend_) return backend_->publish(path_, payload);
  return streams_->publish(stream_id_, payload);
}

}  // namespace ovix::client

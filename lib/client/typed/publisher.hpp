#pragma once

// The typed publisher of one device resource (`ClientManager::publisher<T>`): each value is
// encoded by the resource's payload encoding and sent on the publish stream opened for it.

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/typed/payload_codec.hpp"

namespace ovix::client {

class StreamManager;

/// The part of a publisher that does not depend on the value type.
class PublisherRoute {
 public:
  PublisherRoute(std::shared_ptr<StreamManager> streams, std::uint16_t stream_id,
                 std::uint8_t encoding)
      : streams_(std::move(streams)), stream_id_(stream_id), encoding_(encoding) {}

  std::uint16_t stream_id() const { return stream_id_; }
  std::uint8_t encoding() const { return encoding_; }
  /// Sends already encoded bytes as the stream's next message (blocks the calling thread).
  Result<void, ClientError> publish_bytes(std::span<const std::uint8_t> payload) const;

 private:
  std::shared_ptr<StreamManager> streams_;
  std::uint16_t stream_id_;
  std::uint8_t encoding_;
};

template <class T>
class Publisher : public PublisherRoute {
 public:
  using PublisherRoute::PublisherRoute;

  /// Encodes `value` and sends it; a value that does not encode sends nothing
  /// (`SerializeError`) and leaves the publisher usable.
  Result<void, ClientError> publish(const T& value) const {
    auto payload = encode_stream_payload(value, encoding());
    if (!payload) return fail(std::move(payload.error()));
    return publish_bytes(*payload);
  }
};

}  // namespace ovix::client

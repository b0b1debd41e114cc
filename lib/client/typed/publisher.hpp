#pragma once

// The typed publisher of one device resource (`ClientManager::publisher<T>`): each value is
// encoded by the resource's payload encoding and sent on the publish stream opened for it, or,
// for a device reached through a session, put on the resource's topic.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "client/error.hpp"
#include "client/typed/payload_codec.hpp"

namespace ovix::client {

class StreamManager;
struct NativeBackend;

/// The part of a publisher that does not depend on the value type.
class PublisherRoute {
 public:
  /// The protocol route: the publish stream `stream_id` of the connection's stream manager.
  PublisherRoute(std::shared_ptr<StreamManager> streams, std::uint16_t stream_id,
                 std::uint8_t encoding)
      : streams_(std::move(streams)), stream_id_(stream_id), encoding_(encoding) {}
  /// The session route: each payload goes to the backend's raw publication on `path` (the
  /// path as the caller gave it); the backend lives as long as the publisher.
  PublisherRoute(std::shared_ptr<const NativeBackend> backend, std::string path,
                 std::uint8_t encoding)
      : backend_(std::move(backend)), path_(std::move(path)), encoding_(encoding) {}

  /// The publish stream's id (0 on the session route, which has no stream).
  std::uint16_t stream_id() const { return stream_id_; }
  std::uint8_t encoding() const { return encoding_; }
  /// Sends already encoded bytes as the stream's next message (blocks the calling thread).
  Result<void, ClientError> publish_bytes(std::span<const std::uint8_t> payload) const;

 private:
  std::shared_ptr<StreamManager> streams_;
  std::uint16_t stream_id_ = 0;
  std::shared_ptr<const NativeBackend> backend_;
  std::string path_;
  std::uint8_t encoding_;
};

template <class T>
class Publisher : public PublisherRoute {
 public:
  using PublisherRoute::PublisherRoute;

  /// Encodes `value` and sends it; a value that does not encode sends nothing
  /// (`SerializeError`) and leaves the publisher usable. The compact form is written into a
  /// buffer on the calling thread's stack: publishing it allocates nothing here.
  Result<void, ClientError> publish(const T& value) const {
    if (encoding() == kCompactPayload) {
      std::array<std::uint8_t, kPayloadScratchBytes> buffer;
      auto written = encode_compact_payload(value, std::span<std::uint8_t>(buffer));
      if (!written) return fail(std::move(written.error()));
      return publish_bytes(std::span<const std::uint8_t>(buffer.data(), *written));
    }
    auto payload = encode_stream_payload(value, encoding());
    if (!payload) return fail(std::move(payload.error()));
    return publish_bytes(*payload);
  }
};

}  // namespace ovix::client
